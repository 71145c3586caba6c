// When the web view paints with the processor: only where nothing renders in hardware,
// and never against a value the user set.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell/render_choice.hpp"

namespace {

using kestrune::shell::RenderNode;

TEST(RenderChoice, ProcessorOnlyWithoutHardwareRendering) {
    const RenderNode intel{"/dev/dri/renderD128", "i915"};
    const RenderNode amd{"/dev/dri/renderD129", "amdgpu"};
    const RenderNode vgem{"/dev/dri/renderD128", "vgem"};
    const RenderNode unknown{"/dev/dri/renderD128", ""};
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::vector<RenderNode> nodes;
        bool cpu;
    };
    const Case cases[] = {
        {"no render node (a VM, a container, Xvfb here)", {}, {}, true},
        {"a GPU", {}, {intel}, false},
        {"two GPUs", {}, {intel, amd}, false},
        {"a node whose driver cannot be read counts as a GPU", {}, {unknown}, false},
        {"only vgem, which renders nothing", {}, {vgem}, true},
        {"vgem beside a GPU", {}, {vgem, amd}, false},
        {"Mesa told to render in software", {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, {intel}, true},
        {"LIBGL_ALWAYS_SOFTWARE=true", {{"LIBGL_ALWAYS_SOFTWARE", "true"}}, {intel}, true},
        {"LIBGL_ALWAYS_SOFTWARE=0 leaves the GPU", {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, {intel}, false},
        {"LIBGL_ALWAYS_SOFTWARE=false leaves the GPU", {{"LIBGL_ALWAYS_SOFTWARE", "FALSE"}}, {intel}, false},
        {"LIBGL_ALWAYS_SOFTWARE empty leaves the GPU", {{"LIBGL_ALWAYS_SOFTWARE", ""}}, {intel}, false},
        {"Gallium's llvmpipe", {{"GALLIUM_DRIVER", "llvmpipe"}}, {intel}, true},
        {"Gallium's softpipe", {{"GALLIUM_DRIVER", "softpipe"}}, {amd}, true},
        {"a hardware Gallium driver", {{"GALLIUM_DRIVER", "radeonsi"}}, {amd}, false},
        {"the user's 1 stands", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, {intel}, false},
        {"the user's 0 stands without a GPU", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, {}, false},
        {"the user's empty value stands", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", ""}}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
            const auto found = c.environment.find(name);
            if (found == c.environment.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(kestrune::shell::wantsCpuRendering(lookup, c.nodes), c.cpu);
    }
}

}  // namespace
