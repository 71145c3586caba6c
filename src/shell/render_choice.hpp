#pragma once

// Whether the web view paints the page with the processor. Where a GPU renders, the page
// stays on it; without one (no DRM render node, or software GL) WebKit's GL path runs on
// Mesa's software renderer, which costs the web process more memory for the same
// processor time than painting with the processor outright.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::shell {

// A DRM render node ("/dev/dri/renderD128") and the kernel driver behind it ("i915",
// "amdgpu", "vgem"; empty when unknown).
struct RenderNode {
    std::string path;
    std::string driver;
};

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// True when WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 should be set: the user has not set it
// (a value of theirs always stands), and no hardware renders — no render node, only
// nodes of drivers that do not render (vgem), or Mesa told to render in software.
bool wantsCpuRendering(const EnvironmentLookup& environment, const std::vector<RenderNode>& nodes);

// Whether NVIDIA's proprietary kernel driver is loaded: it shows itself as
// /proc/driver/nvidia and /sys/module/nvidia (either counts; the open nouveau driver
// makes neither). `root` is put before both paths, for tests.
bool nvidiaDriverLoaded(const std::string& root = "");

// True when WEBKIT_DISABLE_DMABUF_RENDERER=1 should be set: the user has not set it (a
// value of theirs always stands), and NVIDIA's proprietary driver is loaded, with which
// WebKitGTK's DMA-BUF renderer shows an empty window. Elsewhere the renderer stays: under
// Xvfb, for one, turning it off makes the transparent window black.
bool wantsDmabufRendererOff(const EnvironmentLookup& environment, bool nvidiaDriver);

}  // namespace kestrune::shell
