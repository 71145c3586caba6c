// The WebView2 declarations against the runtime's binary interface: every interface
// identifier the window uses, and the vtable slot of every method it calls or
// implements. A slip in src/shell/wv2/webview2.hpp would otherwise show only as a crash
// at a user's first start.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "shell/wv2/webview2.hpp"

namespace {

using namespace kestrune::shell::wv2;

// GCC's pointer to a virtual member function holds 1 + the byte offset of its slot.
template <class Method>
std::ptrdiff_t slotOf(Method method) {
    static_assert(sizeof(Method) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t words[2];
    std::memcpy(words, &method, sizeof words);
    if ((words[0] & 1) == 0) return -1;  // not virtual
    return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

std::string text(const GUID& guid) {
    wchar_t buffer[64] = {};
    StringFromGUID2(guid, buffer, 64);
    std::string narrow;
    for (const wchar_t* c = buffer; *c != 0; ++c) narrow += static_cast<char>(*c);
    return narrow;
}

struct IidCase {
    const char* name;
    GUID declared;
    const char* published;  // registry form, as the runtime's interface lists it
};

TEST(WebView2Abi, InterfaceIdentifiers) {
    const IidCase cases[] = {
        {"ICoreWebView2Environment", ICoreWebView2Environment::kIid, "{B96D755E-0319-4E92-A296-23436F46A1FC}"},
        {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler",
         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::kIid, "{4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}"},
        {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler",
         ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::kIid, "{6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}"},
        {"ICoreWebView2Controller", ICoreWebView2Controller::kIid, "{4D00C0D1-9434-4EB6-8078-8697A560334F}"},
        {"ICoreWebView2Controller2", ICoreWebView2Controller2::kIid, "{C979903E-D4CA-4228-92EB-47EE3FA96EAB}"},
        {"ICoreWebView2", ICoreWebView2::kIid, "{76ECEACB-0462-4D94-AC83-423A6793775E}"},
        {"ICoreWebView2Settings", ICoreWebView2Settings::kIid, "{E562E4F0-D7FA-43AC-8D71-C05150499F00}"},
        {"ICoreWebView2Settings2", ICoreWebView2Settings2::kIid, "{EE9A0F68-F46C-4E32-AC23-EF8CAC224D2A}"},
        {"ICoreWebView2Settings3", ICoreWebView2Settings3::kIid, "{FDB5AB74-AF33-4854-84F0-0A631DEB5EBA}"},
        {"ICoreWebView2Settings4", ICoreWebView2Settings4::kIid, "{CB56846C-4168-4D53-B04F-03B6D6796FF2}"},
        {"ICoreWebView2Settings5", ICoreWebView2Settings5::kIid, "{183E7052-1D03-43A0-AB99-98E043B66B39}"},
        {"ICoreWebView2Settings6", ICoreWebView2Settings6::kIid, "{11CB3ACD-9BC8-43B8-83BF-F40753714F87}"},
        {"ICoreWebView2WebMessageReceivedEventHandler", ICoreWebView2WebMessageReceivedEventHandler::kIid,
         "{57213F19-00E6-49FA-8E07-898EA01ECBD2}"},
        {"ICoreWebView2WebMessageReceivedEventArgs", ICoreWebView2WebMessageReceivedEventArgs::kIid,
         "{0F99A40C-E962-4207-9E92-E3D542EFF849}"},
        {"ICoreWebView2WebResourceRequestedEventHandler", ICoreWebView2WebResourceRequestedEventHandler::kIid,
         "{AB00B74C-15F1-4646-80E8-E76341D25D71}"},
        {"ICoreWebView2WebResourceRequestedEventArgs", ICoreWebView2WebResourceRequestedEventArgs::kIid,
         "{453E667F-12C7-49D4-BE6D-DDBE7956F57A}"},
        {"ICoreWebView2WebResourceRequest", ICoreWebView2WebResourceRequest::kIid,
         "{97055CD4-512C-4264-8B5F-E3F446CEA6A5}"},
        {"ICoreWebView2WebResourceResponse", ICoreWebView2WebResourceResponse::kIid,
         "{AAFCC94F-FA27-48FD-97DF-830EF75AAEC9}"},
        {"ICoreWebView2HttpRequestHeaders", ICoreWebView2HttpRequestHeaders::kIid,
         "{E86CAC0E-5523-465C-B536-8FB9FC8C8C60}"},
        {"ICoreWebView2NavigationStartingEventHandler", ICoreWebView2NavigationStartingEventHandler::kIid,
         "{9ADBE429-F36D-432B-9DDC-F8881FBD76E3}"},
        {"ICoreWebView2NavigationStartingEventArgs", ICoreWebView2NavigationStartingEventArgs::kIid,
         "{5B495469-E119-438A-9B18-7604F25F2E49}"},
        {"ICoreWebView2NavigationCompletedEventHandler", ICoreWebView2NavigationCompletedEventHandler::kIid,
         "{D33A35BF-1C49-4F98-93AB-006E0533FE1C}"},
        {"ICoreWebView2NavigationCompletedEventArgs", ICoreWebView2NavigationCompletedEventArgs::kIid,
         "{30D68B7D-20D9-4752-A9CA-EC8448FBB5C1}"},
        {"ICoreWebView2NewWindowRequestedEventHandler", ICoreWebView2NewWindowRequestedEventHandler::kIid,
         "{D4C185FE-C81C-4989-97AF-2D3FA7AB5651}"},
        {"ICoreWebView2NewWindowRequestedEventArgs", ICoreWebView2NewWindowRequestedEventArgs::kIid,
         "{34ACB11C-FC37-4418-9132-F9C21D1EAFB9}"},
        {"ICoreWebView2ProcessFailedEventHandler", ICoreWebView2ProcessFailedEventHandler::kIid,
         "{79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1}"},
        {"ICoreWebView2ProcessFailedEventArgs", ICoreWebView2ProcessFailedEventArgs::kIid,
         "{8155A9A4-1474-4A86-8CAE-151B0FA6B8CA}"},
        {"ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler",
         ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler::kIid,
         "{B99369F3-9B11-47B5-BC6F-8E7895FCEA17}"},
        {"ICoreWebView2ExecuteScriptCompletedHandler", ICoreWebView2ExecuteScriptCompletedHandler::kIid,
         "{49511172-CC67-4BCA-9923-137112F4C4CC}"},
        {"ICoreWebView2EnvironmentOptions", ICoreWebView2EnvironmentOptions::kIid,
         "{2FDE08A8-1E9A-4766-8C05-95A9CEB9D1C5}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(c.declared), c.published) << c.name;
    }
}

struct SlotCase {
    const char* name;
    std::ptrdiff_t declared;
    std::ptrdiff_t published;
};

#define SLOT(Interface, Method, published) \
    { #Interface "::" #Method, slotOf(&Interface::Method), published }

TEST(WebView2Abi, MethodSlots) {
    const SlotCase cases[] = {
        {"IUnknown::QueryInterface",
         slotOf(static_cast<HRESULT (STDMETHODCALLTYPE IUnknown::*)(REFIID, void**)>(&IUnknown::QueryInterface)), 0},
        SLOT(IUnknown, AddRef, 1),
        SLOT(IUnknown, Release, 2),
        // Implemented by the window: the runtime calls these slots.
        SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke, 3),
        SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke, 3),
        SLOT(ICoreWebView2WebMessageReceivedEventHandler, Invoke, 3),
        SLOT(ICoreWebView2WebResourceRequestedEventHandler, Invoke, 3),
        SLOT(ICoreWebView2NavigationStartingEventHandler, Invoke, 3),
        SLOT(ICoreWebView2NavigationCompletedEventHandler, Invoke, 3),
        SLOT(ICoreWebView2NewWindowRequestedEventHandler, Invoke, 3),
        SLOT(ICoreWebView2ProcessFailedEventHandler, Invoke, 3),
        SLOT(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, Invoke, 3),
        SLOT(ICoreWebView2ExecuteScriptCompletedHandler, Invoke, 3),
        SLOT(ICoreWebView2EnvironmentOptions, get_AdditionalBrowserArguments, 3),
        SLOT(ICoreWebView2EnvironmentOptions, put_AdditionalBrowserArguments, 4),
        SLOT(ICoreWebView2EnvironmentOptions, get_Language, 5),
        SLOT(ICoreWebView2EnvironmentOptions, put_Language, 6),
        SLOT(ICoreWebView2EnvironmentOptions, get_TargetCompatibleBrowserVersion, 7),
        SLOT(ICoreWebView2EnvironmentOptions, put_TargetCompatibleBrowserVersion, 8),
        SLOT(ICoreWebView2EnvironmentOptions, get_AllowSingleSignOnUsingOSPrimaryAccount, 9),
        SLOT(ICoreWebView2EnvironmentOptions, put_AllowSingleSignOnUsingOSPrimaryAccount, 10),
        // Called by the window.
        SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller, 3),
        SLOT(ICoreWebView2Environment, CreateWebResourceResponse, 4),
        SLOT(ICoreWebView2Controller, put_IsVisible, 4),
        SLOT(ICoreWebView2Controller, put_Bounds, 6),
        SLOT(ICoreWebView2Controller, put_ZoomFactor, 8),
        SLOT(ICoreWebView2Controller, NotifyParentWindowPositionChanged, 23),
        SLOT(ICoreWebView2Controller, Close, 24),
        SLOT(ICoreWebView2Controller, get_CoreWebView2, 25),
        SLOT(ICoreWebView2Controller2, put_DefaultBackgroundColor, 27),
        SLOT(ICoreWebView2, get_Settings, 3),
        SLOT(ICoreWebView2, Navigate, 5),
        SLOT(ICoreWebView2, add_NavigationStarting, 7),
        SLOT(ICoreWebView2, add_NavigationCompleted, 15),
        SLOT(ICoreWebView2, add_FrameNavigationStarting, 17),
        SLOT(ICoreWebView2, add_ProcessFailed, 25),
        SLOT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated, 27),
        SLOT(ICoreWebView2, ExecuteScript, 29),
        SLOT(ICoreWebView2, PostWebMessageAsJson, 32),
        SLOT(ICoreWebView2, PostWebMessageAsString, 33),
        SLOT(ICoreWebView2, add_WebMessageReceived, 34),
        SLOT(ICoreWebView2, add_NewWindowRequested, 44),
        SLOT(ICoreWebView2, add_WebResourceRequested, 55),
        SLOT(ICoreWebView2, AddWebResourceRequestedFilter, 57),
        SLOT(ICoreWebView2, remove_WindowCloseRequested, 60),
        SLOT(ICoreWebView2, RemoveScriptToExecuteOnDocumentCreated, 28),
        SLOT(ICoreWebView2Settings, put_IsScriptEnabled, 4),
        SLOT(ICoreWebView2Settings, put_IsWebMessageEnabled, 6),
        SLOT(ICoreWebView2Settings, put_AreDefaultScriptDialogsEnabled, 8),
        SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled, 10),
        SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled, 12),
        SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled, 14),
        SLOT(ICoreWebView2Settings, put_AreHostObjectsAllowed, 16),
        SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled, 18),
        SLOT(ICoreWebView2Settings, put_IsBuiltInErrorPageEnabled, 20),
        SLOT(ICoreWebView2Settings3, put_AreBrowserAcceleratorKeysEnabled, 24),
        SLOT(ICoreWebView2Settings5, put_IsPinchZoomEnabled, 30),
        SLOT(ICoreWebView2Settings6, put_IsSwipeNavigationEnabled, 32),
        SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_Source, 3),
        SLOT(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString, 5),
        SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Request, 3),
        SLOT(ICoreWebView2WebResourceRequestedEventArgs, put_Response, 5),
        SLOT(ICoreWebView2WebResourceRequest, get_Uri, 3),
        SLOT(ICoreWebView2WebResourceRequest, get_Method, 5),
        SLOT(ICoreWebView2WebResourceRequest, get_Headers, 9),
        SLOT(ICoreWebView2HttpRequestHeaders, Contains, 5),
        SLOT(ICoreWebView2NavigationStartingEventArgs, get_Uri, 3),
        SLOT(ICoreWebView2NavigationStartingEventArgs, put_Cancel, 8),
        SLOT(ICoreWebView2NavigationStartingEventArgs, get_NavigationId, 9),
        SLOT(ICoreWebView2NavigationCompletedEventArgs, get_IsSuccess, 3),
        SLOT(ICoreWebView2NavigationCompletedEventArgs, get_NavigationId, 5),
        SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_Handled, 6),
        SLOT(ICoreWebView2ProcessFailedEventArgs, get_ProcessFailedKind, 3),
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.declared, c.published) << c.name;
    }
}

TEST(WebView2Abi, ValueTypes) {
    // By value on the interface: their layout is part of it.
    EXPECT_EQ(sizeof(EventToken), 8u);
    EXPECT_EQ(alignof(EventToken), 8u);
    EXPECT_EQ(sizeof(Color), 4u);
    EXPECT_EQ(alignof(Color), 1u);
    EXPECT_EQ(offsetof(Color, a), 0u);
    EXPECT_EQ(offsetof(Color, b), 3u);
    EXPECT_EQ(sizeof(WebResourceContext), 4u);
    EXPECT_EQ(sizeof(ProcessFailedKind), 4u);
    EXPECT_EQ(sizeof(RECT), 16u);
}

}  // namespace
