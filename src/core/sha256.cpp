#include "core/sha256.hpp"

#include <vector>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kestrune {

std::string Sha256::finishHex() {
    const auto digest = finish();
    return toHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Only a regular file has a digest worth the name; opened without waiting, so a FIFO
// or a device fails at once instead of holding or feeding the read for ever.
Result<std::string> sha256Sum(const std::string& path) {
    auto file = platform::File::open(path, platform::File::Mode::readRegular);
    if (!file) return file.error();
    Sha256 hasher;
    std::vector<std::byte> buffer(1 << 20);
    while (true) {
        auto got = file->read(buffer);
        if (!got) return got.error();
        if (*got == 0) break;
        hasher.update(std::span(buffer.data(), *got));
    }
    return hasher.finishHex();
}

std::string sha256Hex(std::string_view data) {
    Sha256 hasher;
    hasher.update(data);
    return hasher.finishHex();
}

}  // namespace kestrune
