#include "shell/render_choice.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/platform.hpp"

namespace kestrune::shell {

namespace {

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

// Mesa reads LIBGL_ALWAYS_SOFTWARE as a boolean word: set to anything but a false one,
// it renders in software.
bool isTrueWord(const std::optional<std::string>& value) {
    if (!value || value->empty()) return false;
    constexpr std::array<std::string_view, 4> falseWords{"0", "false", "no", "n"};
    const std::string word = lowered(*value);
    return std::find(falseWords.begin(), falseWords.end(), word) == falseWords.end();
}

// Gallium drivers that render on the processor.
bool isSoftwareGallium(const std::optional<std::string>& value) {
    if (!value) return false;
    const std::string name = lowered(*value);
    return name == "llvmpipe" || name == "softpipe" || name == "swrast";
}

// Kernel drivers that offer a render node without a GPU behind it: vgem shares buffers
// for software renderers (and test machines) and renders nothing itself.
bool rendersInHardware(const RenderNode& node) { return node.driver != "vgem"; }

}  // namespace

bool wantsCpuRendering(const EnvironmentLookup& environment, const std::vector<RenderNode>& nodes) {
    if (environment("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return false;
    if (isTrueWord(environment("LIBGL_ALWAYS_SOFTWARE")) || isSoftwareGallium(environment("GALLIUM_DRIVER"))) {
        return true;
    }
    return std::none_of(nodes.begin(), nodes.end(), rendersInHardware);
}

bool nvidiaDriverLoaded(const std::string& root) {
    return platform::fileExists(root + "/proc/driver/nvidia") || platform::fileExists(root + "/sys/module/nvidia");
}

bool wantsDmabufRendererOff(const EnvironmentLookup& environment, bool nvidiaDriver) {
    return nvidiaDriver && !environment("WEBKIT_DISABLE_DMABUF_RENDERER");
}

}  // namespace kestrune::shell
