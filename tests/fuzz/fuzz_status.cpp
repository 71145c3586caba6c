// The status body: read leniently, never a crash. The HTTP status code only matters when
// the body gives no usable online fact, and never changes the player count.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/server_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The probe drops a longer body unread; scripts/fuzz lets inputs reach this size.
    if (size > kestrune::kStatusBodyLimit) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const kestrune::StatusReading ok = kestrune::readServerStatus(body, true);
    const kestrune::StatusReading failed = kestrune::readServerStatus(body, false);
    if (ok.players != failed.players) {
        std::fputs("status: the HTTP status changed the player count\n", stderr);
        std::abort();
    }
    // Either the body decides (both readings agree) or the status code does.
    if (ok.online != failed.online && !(ok.online && !failed.online)) {
        std::fputs("status: the reading goes against the HTTP status\n", stderr);
        std::abort();
    }
    return 0;
}
