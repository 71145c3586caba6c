// When the web view paints with the processor: only where nothing renders in hardware,
// and never against a value the user set.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shell/render_choice.hpp"
#include "support/support.hpp"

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

TEST(RenderChoice, DmabufRendererOffOnlyWithNvidiasDriverAndNeverAgainstTheUser) {
    // With NVIDIA's proprietary driver WebKitGTK's DMA-BUF renderer shows an empty window.
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        bool nvidia;
        bool off;
    };
    const Case cases[] = {
        {"NVIDIA's driver", {}, true, true},
        {"no NVIDIA driver (Mesa, Xvfb here)", {}, false, false},
        {"the user's 0 stands", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, true, false},
        {"the user's 1 stands", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}, true, false},
        {"the user's empty value stands", {{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}}, true, false},
        {"software rendering asked for changes nothing", {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
            const auto found = c.environment.find(name);
            if (found == c.environment.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(kestrune::shell::wantsDmabufRendererOff(lookup, c.nvidia), c.off);
    }
}

TEST(RenderChoice, NvidiasDriverIsToldByWhatItShowsInProcAndSys) {
    struct Case {
        const char* name;
        std::vector<std::string> folders;  // below the root
        bool nvidia;
    };
    const Case cases[] = {
        {"neither", {}, false},
        {"/proc/driver/nvidia", {"proc/driver/nvidia"}, true},
        {"/sys/module/nvidia", {"sys/module/nvidia"}, true},
        {"both", {"proc/driver/nvidia", "sys/module/nvidia"}, true},
        {"nouveau, the open driver", {"sys/module/nouveau", "sys/module/drm"}, false},
        {"another module named like it", {"sys/module/nvidia_uvm_shim"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir root;
        for (const auto& folder : c.folders) std::filesystem::create_directories(root / folder);
        EXPECT_EQ(kestrune::shell::nvidiaDriverLoaded(root.str()), c.nvidia);
    }
    // This machine: no NVIDIA driver, so the renderer stays on under Xvfb.
    if (!std::filesystem::exists("/proc/driver/nvidia") && !std::filesystem::exists("/sys/module/nvidia")) {
        EXPECT_FALSE(kestrune::shell::nvidiaDriverLoaded());
    }
}

}  // namespace
