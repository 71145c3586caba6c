// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, for the tests only:
// the COM objects a WebView2 host uses, backed by Debian's Chromium, which a broker on
// the Linux side (broker.mjs) drives over the DevTools protocol. The library reaches the
// broker over 127.0.0.1; every event and completion reaches the host on the thread that
// entered the runtime, through that thread's message loop. What the host asks of it goes
// to a journal (JSON lines) for the tests to read.
//
//   KESTRUNE_STANDIN_PORT     the broker's port
//   KESTRUNE_STANDIN_TOKEN    the token the broker expects first
//   KESTRUNE_STANDIN_JOURNAL  the journal's file

// Winsock before windows.h, which would bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// The rest of the system headers.
#include <process.h>
#include <shlwapi.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "interfaces.hpp"
#include "paint.hpp"
#include "shell/wv2/text.hpp"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace standin {
namespace {

using json = nlohmann::json;
using kestrune::shell::wv2::narrow;
using kestrune::shell::wv2::widen;

// ---- the journal -----------------------------------------------------------------------

std::mutex journalLock;

std::wstring environmentText(const wchar_t* name) {
    wchar_t buffer[2048];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 2048);
    return length > 0 && length < 2048 ? std::wstring(buffer, length) : std::wstring();
}

void journal(json entry) {
    static const std::wstring path = environmentText(L"KESTRUNE_STANDIN_JOURNAL");
    if (path.empty()) return;
    entry["ms"] = GetTickCount64();
    const std::string line = entry.dump() + "\n";
    const std::lock_guard lock(journalLock);
    if (FILE* file = _wfopen(path.c_str(), L"ab")) {
        fwrite(line.data(), 1, line.size(), file);
        fclose(file);
    }
}

HRESULT copyOut(const std::wstring& text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) return E_OUTOFMEMORY;
    memcpy(*out, text.c_str(), bytes);
    return S_OK;
}

std::string text(LPCWSTR value) { return value != nullptr ? narrow(value) : std::string(); }

// ---- object accounting -----------------------------------------------------------------
// An object whose count reaches zero frees what it holds but keeps its memory, so that a
// Release too many is seen (and journaled) rather than a use after free.

struct Ledger {
    std::mutex lock;
    std::map<const void*, std::pair<std::string, const std::atomic<long>*>> live;
};
Ledger& ledger() {
    static auto* kept = new Ledger();  // outlives every object, to the process's end
    return *kept;
}

template <class Interface>
class Com : public Interface {
public:
    explicit Com(std::string kind) : kind_(std::move(kind)) {
        const std::lock_guard lock(ledger().lock);
        ledger().live[this] = {kind_, &references_};
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || answers(iid)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        if (references_.load() == 0) journal({{"event", "addref-after-release"}, {"object", kind_}});
        return ++references_;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        long count = references_.load();
        do {
            if (count <= 0) {
                journal({{"event", "released-too-often"}, {"object", kind_}});
                return 0;
            }
        } while (!references_.compare_exchange_weak(count, count - 1));
        if (count - 1 == 0) {
            {
                const std::lock_guard lock(ledger().lock);
                ledger().live.erase(this);
            }
            drop();
        }
        return static_cast<ULONG>(count - 1);
    }

protected:
    virtual bool answers(REFIID iid) const { return IsEqualIID(iid, Interface::kIid); }
    // Frees what the object holds at its last release.
    virtual void drop() {}
    const std::string kind_;

private:
    std::atomic<long> references_{1};
};

// A new object handed out with its one reference.
template <class T, class... Args>
T* make(Args&&... args) {
    return new T(std::forward<Args>(args)...);
}

template <class T>
ComPtr<T> adopt(T* p) {
    ComPtr<T> owned;
    *owned.put() = p;
    return owned;
}

// ---- the thread that entered the runtime -----------------------------------------------

constexpr UINT kIncoming = WM_APP + 1;
constexpr UINT kLater = WM_APP + 2;

struct Loop {
    HWND window = nullptr;
    DWORD thread = 0;
    std::mutex lock;
    std::deque<json> incoming;
    std::deque<std::function<void()>> later;
};
Loop loop;

void dispatch(const json& message);

LRESULT CALLBACK loopProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kIncoming || message == kLater) {
        for (;;) {
            json next;
            std::function<void()> call;
            {
                const std::lock_guard lock(loop.lock);
                if (message == kIncoming) {
                    if (loop.incoming.empty()) break;
                    next = std::move(loop.incoming.front());
                    loop.incoming.pop_front();
                } else {
                    if (loop.later.empty()) break;
                    call = std::move(loop.later.front());
                    loop.later.pop_front();
                }
            }
            try {
                if (call) {
                    call();
                } else {
                    dispatch(next);
                }
            } catch (const std::exception& error) {
                journal({{"event", "stand-in-fault"}, {"what", error.what()}});
            }
        }
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Runs `call` later on the loop's thread, never inside the host's own call.
void later(std::function<void()> call) {
    {
        const std::lock_guard lock(loop.lock);
        loop.later.push_back(std::move(call));
    }
    PostMessageW(loop.window, kLater, 0, 0);
}

bool startLoop() {
    if (loop.window != nullptr) return true;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = loopProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KestruneStandInLoop";
    RegisterClassW(&windowClass);
    loop.window = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  windowClass.hInstance, nullptr);
    loop.thread = GetCurrentThreadId();
    return loop.window != nullptr;
}

// ---- the broker's connection -----------------------------------------------------------

class Channel {
public:
    bool open(int port, const std::string& token) {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == INVALID_SOCKET) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        BOOL noDelay = TRUE;
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
        send({{"t", "hello"}, {"token", token}});
        // A system thread, not a std::thread: the reader lives as long as the process, so it
        // is never joined, and winpthreads' detach is unsafe (docs/windows.md, "Threads").
        const std::uintptr_t reader = _beginthreadex(nullptr, 0, readerEntry, this, 0, nullptr);
        if (reader == 0) return false;
        CloseHandle(reinterpret_cast<HANDLE>(reader));
        return true;
    }
    void send(const json& message) {
        const std::string line = message.dump() + "\n";
        const std::lock_guard lock(sendLock_);
        std::size_t sent = 0;
        while (sent < line.size()) {
            const int n = ::send(socket_, line.data() + sent, static_cast<int>(line.size() - sent), 0);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

private:
    static unsigned __stdcall readerEntry(void* channel) {
        static_cast<Channel*>(channel)->read();
        return 0;
    }
    // The socket's thread only parses and hands over; the loop's thread does the rest.
    void read() {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            const int n = recv(socket_, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = buffer.find('\n')) != std::string::npos) {
                json message = json::parse(buffer.substr(0, end), nullptr, false);
                buffer.erase(0, end + 1);
                if (!message.is_discarded()) hand(std::move(message));
            }
        }
        hand({{"t", "broker-gone"}});
    }
    static void hand(json message) {
        {
            const std::lock_guard lock(loop.lock);
            loop.incoming.push_back(std::move(message));
        }
        PostMessageW(loop.window, kIncoming, 0, 0);
    }

    SOCKET socket_ = INVALID_SOCKET;
    std::mutex sendLock_;
};
Channel channel;

// ---- small objects: arguments, headers, responses ----------------------------------------

struct HeaderList {
    std::vector<std::pair<std::wstring, std::wstring>> items;
    const std::wstring* find(LPCWSTR name) const {
        for (const auto& [key, value] : items) {
            if (name != nullptr && lstrcmpiW(key.c_str(), name) == 0) return &value;
        }
        return nullptr;
    }
};

class RequestHeadersObject final : public Com<RequestHeaders> {
public:
    explicit RequestHeadersObject(HeaderList list) : Com("HttpRequestHeaders"), list_(std::move(list)) {}
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        const std::wstring* found = list_.find(name);
        if (found == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return copyOut(*found, value);
    }
    HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR, IUnusedObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
        if (contains == nullptr) return E_POINTER;
        *contains = list_.find(name) != nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
        RemoveHeader(name);
        list_.items.emplace_back(name, value != nullptr ? value : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
        std::erase_if(list_.items, [&](const auto& item) { return lstrcmpiW(item.first.c_str(), name) == 0; });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIterator(IUnusedObject**) override { return E_NOTIMPL; }

private:
    HeaderList list_;
};

class ResponseHeadersObject final : public Com<ICoreWebView2HttpResponseHeaders> {
public:
    ResponseHeadersObject() : Com("HttpResponseHeaders") {}
    HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
        if (name == nullptr) return E_INVALIDARG;
        list.items.emplace_back(name, value != nullptr ? value : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
        if (contains == nullptr) return E_POINTER;
        *contains = list.find(name) != nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        const std::wstring* found = list.find(name);
        if (found == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return copyOut(*found, value);
    }
    HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR, IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIterator(IUnknown**) override { return E_NOTIMPL; }
    HeaderList list;
};

class ResponseObject final : public Com<WebResourceResponse> {
public:
    ResponseObject(IStream* content, int status, LPCWSTR reason, LPCWSTR headers)
        : Com("WebResourceResponse"),
          content_(ComPtr<IStream>::retain(content)),
          status_(status),
          reason_(reason != nullptr ? reason : L""),
          headers_(adopt(make<ResponseHeadersObject>())) {
        // "Name: value" lines, as the host writes them.
        std::wstring_view rest = headers != nullptr ? headers : L"";
        while (!rest.empty()) {
            const std::size_t end = rest.find(L"\r\n") != std::wstring_view::npos ? rest.find(L"\r\n") : rest.size();
            const std::wstring_view line = rest.substr(0, end);
            rest.remove_prefix(std::min(rest.size(), end + 2));
            const std::size_t colon = line.find(L':');
            if (colon == std::wstring_view::npos) continue;
            std::wstring_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == L' ') value.remove_prefix(1);
            headers_->list.items.emplace_back(std::wstring(line.substr(0, colon)), std::wstring(value));
        }
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        if (content == nullptr) return E_POINTER;
        *content = content_.get();
        if (*content != nullptr) (*content)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
        content_ = ComPtr<IStream>::retain(content);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override {
        if (headers == nullptr) return E_POINTER;
        headers_->AddRef();
        *headers = headers_.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
        if (status == nullptr) return E_POINTER;
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
        status_ = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override { return copyOut(reason_, reason); }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
        reason_ = reason != nullptr ? reason : L"";
        return S_OK;
    }

    // The answer for the broker; the body is read here, on the loop's thread.
    json answer() {
        std::string body;
        if (content_) {
            LARGE_INTEGER start{};
            content_->Seek(start, STREAM_SEEK_SET, nullptr);
            char chunk[65536];
            ULONG got = 0;
            while (SUCCEEDED(content_->Read(chunk, sizeof chunk, &got)) && got > 0) body.append(chunk, got);
        }
        json headers = json::array();
        for (const auto& [name, value] : headers_->list.items) {
            headers.push_back({{"name", narrow(name)}, {"value", narrow(value)}});
        }
        return {{"status", status_}, {"reason", narrow(reason_)}, {"headers", headers}, {"body", toBase64(body)}};
    }

private:
    static std::string toBase64(const std::string& bytes) {
        static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        out.reserve((bytes.size() + 2) / 3 * 4);
        std::size_t i = 0;
        for (; i + 2 < bytes.size(); i += 3) {
            const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                               (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                               static_cast<unsigned char>(bytes[i + 2]);
            out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
        }
        if (i + 1 == bytes.size()) {
            const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
            out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
        } else if (i + 2 == bytes.size()) {
            const unsigned v =
                (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
            out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
        }
        return out;
    }
    void drop() override {
        content_.reset();
        headers_.reset();
    }
    ComPtr<IStream> content_;
    int status_;
    std::wstring reason_;
    ComPtr<ResponseHeadersObject> headers_;
};

class RequestObject final : public Com<ICoreWebView2WebResourceRequest> {
public:
    RequestObject(std::wstring uri, std::wstring method, HeaderList headers)
        : Com("WebResourceRequest"),
          uri_(std::move(uri)),
          method_(std::move(method)),
          headers_(adopt(make<RequestHeadersObject>(std::move(headers)))) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copyOut(uri_, uri); }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override {
        uri_ = uri != nullptr ? uri : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return copyOut(method_, method); }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override {
        method_ = method != nullptr ? method : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        if (content == nullptr) return E_POINTER;
        *content = nullptr;  // the launcher's page sends no bodies
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
        if (headers == nullptr) return E_POINTER;
        headers_->AddRef();
        *headers = headers_.get();
        return S_OK;
    }

private:
    void drop() override { headers_.reset(); }
    std::wstring uri_;
    std::wstring method_;
    ComPtr<RequestHeadersObject> headers_;
};

class Deferral final : public Com<ICoreWebView2Deferral> {
public:
    explicit Deferral(std::function<void()> done) : Com("Deferral"), done_(std::move(done)) {}
    HRESULT STDMETHODCALLTYPE Complete() override {
        if (!done_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        auto done = std::move(done_);
        done_ = nullptr;
        later(std::move(done));
        return S_OK;
    }

private:
    void drop() override { done_ = nullptr; }
    std::function<void()> done_;
};

constexpr std::int32_t kContextCount = 17;

// Chromium's resource type as WebView2's resource context.
std::int32_t contextOf(const std::string& type) {
    static const std::map<std::string, std::int32_t> kContexts = {
        {"Document", 1},   {"Stylesheet", 2}, {"Image", 3},           {"Media", 4},     {"Font", 5},
        {"Script", 6},     {"XHR", 7},        {"Fetch", 8},           {"TextTrack", 9}, {"EventSource", 10},
        {"WebSocket", 11}, {"Manifest", 12},  {"SignedExchange", 13}, {"Ping", 14},     {"CSPViolationReport", 15}};
    const auto found = kContexts.find(type);
    return found != kContexts.end() ? found->second : 16;
}

class ResourceArgs final : public Com<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    ResourceArgs(ComPtr<RequestObject> request, std::int32_t context, std::function<void(ResourceArgs*)> finish)
        : Com("WebResourceRequestedEventArgs"),
          request_(std::move(request)),
          context_(context),
          finish_(std::move(finish)) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        if (request == nullptr) return E_POINTER;
        request_->AddRef();
        *request = request_.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
        if (response == nullptr) return E_POINTER;
        *response = response_.get();
        if (*response != nullptr) (*response)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        // Only responses this runtime made (CreateWebResourceResponse) can be answered.
        response_ = ComPtr<ResponseObject>::retain(static_cast<ResponseObject*>(response));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
        if (deferral == nullptr) return E_POINTER;
        deferred_ = true;
        AddRef();
        *deferral = make<Deferral>([this] {
            finish_(this);
            Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(WebResourceContext* context) override {
        if (context == nullptr) return E_POINTER;
        *context = static_cast<WebResourceContext>(context_);
        return S_OK;
    }
    bool deferred() const { return deferred_; }
    ResponseObject* response() const { return response_.get(); }

private:
    void drop() override {
        request_.reset();
        response_.reset();
        finish_ = nullptr;
    }
    ComPtr<RequestObject> request_;
    ComPtr<ResponseObject> response_;
    std::int32_t context_;
    std::function<void(ResourceArgs*)> finish_;
    bool deferred_ = false;
};

class NavigationArgs final : public Com<ICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationArgs(std::wstring uri, bool user, bool redirected, UINT64 id, HeaderList headers)
        : Com("NavigationStartingEventArgs"),
          uri_(std::move(uri)),
          user_(user),
          redirected_(redirected),
          id_(id),
          headers_(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copyOut(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return put(value, user_); }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override { return put(value, redirected_); }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** headers) override {
        if (headers == nullptr) return E_POINTER;
        *headers = make<RequestHeadersObject>(headers_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return put(cancel, cancel_); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (id == nullptr) return E_POINTER;
        *id = id_;
        return S_OK;
    }
    bool cancelled() const { return cancel_; }

private:
    static HRESULT put(BOOL* out, bool value) {
        if (out == nullptr) return E_POINTER;
        *out = value;
        return S_OK;
    }
    std::wstring uri_;
    bool user_, redirected_;
    UINT64 id_;
    HeaderList headers_;
    bool cancel_ = false;
};

class CompletedArgs final : public Com<ICoreWebView2NavigationCompletedEventArgs> {
public:
    CompletedArgs(bool success, std::int32_t status, UINT64 id)
        : Com("NavigationCompletedEventArgs"), success_(success), status_(status), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        *value = success_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(std::int32_t* value) override {
        if (value == nullptr) return E_POINTER;
        *value = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        if (value == nullptr) return E_POINTER;
        *value = id_;
        return S_OK;
    }

private:
    bool success_;
    std::int32_t status_;
    UINT64 id_;
};

class MessageArgs final : public Com<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::wstring source, std::wstring asJson, std::optional<std::wstring> asString)
        : Com("WebMessageReceivedEventArgs"),
          source_(std::move(source)),
          json_(std::move(asJson)),
          string_(std::move(asString)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return copyOut(source_, source); }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override { return copyOut(json_, value); }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
        if (value == nullptr) return E_POINTER;
        if (!string_) {
            *value = nullptr;
            return E_INVALIDARG;  // the message was not a string
        }
        return copyOut(*string_, value);
    }

private:
    std::wstring source_, json_;
    std::optional<std::wstring> string_;
};

class NewWindowArgs final : public Com<NewWindowRequestedEventArgs> {
public:
    NewWindowArgs(std::wstring uri, bool user)
        : Com("NewWindowRequestedEventArgs"), uri_(std::move(uri)), user_(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copyOut(uri_, uri); }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
        newWindow_ = window != nullptr;
        return window != nullptr ? E_NOTIMPL : S_OK;  // the stand-in has one web view
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override {
        if (window == nullptr) return E_POINTER;
        *window = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        if (handled == nullptr) return E_POINTER;
        *handled = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        if (user == nullptr) return E_POINTER;
        *user = user_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(IUnusedObject**) override { return E_NOTIMPL; }
    bool handled() const { return handled_; }

private:
    std::wstring uri_;
    bool user_;
    bool handled_ = false;
    bool newWindow_ = false;
};

class FailedArgs final : public Com<ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit FailedArgs(ProcessFailedKind kind) : Com("ProcessFailedEventArgs"), kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) override {
        if (kind == nullptr) return E_POINTER;
        *kind = kind_;
        return S_OK;
    }

private:
    ProcessFailedKind kind_;
};

// ---- settings --------------------------------------------------------------------------

class Settings final : public Com<ICoreWebView2Settings6> {
public:
    explicit Settings(std::function<void(const std::string&, bool)> changed)
        : Com("Settings"), changed_(std::move(changed)) {}

#define STANDIN_SETTING(Name, initial)                                            \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {                  \
        if (value == nullptr) return E_POINTER;                                   \
        *value = value##Name;                                                     \
        return S_OK;                                                              \
    }                                                                             \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                   \
        value##Name = value != FALSE;                                             \
        journal({{"event", "setting"}, {"name", #Name}, {"value", value##Name}}); \
        if (changed_) changed_(#Name, value##Name);                               \
        return S_OK;                                                              \
    }                                                                             \
    bool value##Name = initial;

    STANDIN_SETTING(IsScriptEnabled, true)
    STANDIN_SETTING(IsWebMessageEnabled, true)
    STANDIN_SETTING(AreDefaultScriptDialogsEnabled, true)
    STANDIN_SETTING(IsStatusBarEnabled, true)
    STANDIN_SETTING(AreDevToolsEnabled, true)
    STANDIN_SETTING(AreDefaultContextMenusEnabled, true)
    STANDIN_SETTING(AreHostObjectsAllowed, true)
    STANDIN_SETTING(IsZoomControlEnabled, true)
    STANDIN_SETTING(IsBuiltInErrorPageEnabled, true)
    STANDIN_SETTING(AreBrowserAcceleratorKeysEnabled, true)
    STANDIN_SETTING(IsPasswordAutosaveEnabled, false)
    STANDIN_SETTING(IsGeneralAutofillEnabled, true)
    STANDIN_SETTING(IsPinchZoomEnabled, true)
    STANDIN_SETTING(IsSwipeNavigationEnabled, true)
#undef STANDIN_SETTING

    HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override { return copyOut(userAgent_, value); }
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override {
        userAgent_ = value != nullptr ? value : L"";
        journal({{"event", "setting"}, {"name", "UserAgent"}, {"value", narrow(userAgent_)}});
        return S_OK;
    }

private:
    bool answers(REFIID iid) const override {
        return IsEqualIID(iid, ICoreWebView2Settings::kIid) || IsEqualIID(iid, ICoreWebView2Settings2::kIid) ||
               IsEqualIID(iid, ICoreWebView2Settings3::kIid) || IsEqualIID(iid, ICoreWebView2Settings4::kIid) ||
               IsEqualIID(iid, ICoreWebView2Settings5::kIid) || IsEqualIID(iid, ICoreWebView2Settings6::kIid);
    }
    void drop() override { changed_ = nullptr; }
    std::function<void(const std::string&, bool)> changed_;
    std::wstring userAgent_ = L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome Edg/121.0.2277.86";
};

// ---- the web view ----------------------------------------------------------------------

using NavigationCompletedParameter = FirstParameter<decltype(&ICoreWebView2::add_NavigationCompleted)>::type;
using FrameCompletedParameter = FirstParameter<decltype(&ICoreWebView2::add_FrameNavigationCompleted)>::type;

// The host's handlers of one event, each kept with a reference until removed.
class Handlers {
public:
    HRESULT add(IUnknown* handler, EventToken* token) {
        if (handler == nullptr || token == nullptr) return E_POINTER;
        handler->AddRef();
        token->value = ++last_;
        items_.emplace_back(last_, handler);
        return S_OK;
    }
    HRESULT remove(EventToken token) {
        for (auto item = items_.begin(); item != items_.end(); ++item) {
            if (item->first == token.value) {
                IUnknown* handler = item->second;
                items_.erase(item);
                handler->Release();
                return S_OK;
            }
        }
        return S_OK;
    }
    void clear() {
        auto items = std::move(items_);
        items_.clear();
        for (auto& item : items) item.second->Release();
    }
    // Calls every handler's Invoke; each is held while it runs (it may remove itself).
    template <class Handler, class... Args>
    void raise(Args... args) {
        const auto items = items_;
        for (const auto& item : items) {
            item.second->AddRef();
            reinterpret_cast<Handler*>(item.second)->Invoke(args...);
            item.second->Release();
        }
    }
    bool empty() const { return items_.empty(); }

private:
    std::vector<std::pair<std::int64_t, IUnknown*>> items_;
    static inline std::int64_t last_ = 0;
};

struct Filter {
    std::wstring pattern;
    std::int32_t context;
};

// WebView2's filter: '*' matches any run of characters, the rest case-insensitively.
bool matches(std::wstring_view pattern, std::wstring_view uri) {
    if (pattern.empty()) return uri.empty();
    if (pattern.front() == L'*') {
        for (std::size_t skip = 0; skip <= uri.size(); ++skip) {
            if (matches(pattern.substr(1), uri.substr(skip))) return true;
        }
        return false;
    }
    if (uri.empty() || CharLowerW(reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(pattern.front()))) !=
                           CharLowerW(reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(uri.front())))) {
        return false;
    }
    return matches(pattern.substr(1), uri.substr(1));
}

class Environment;
class Controller;

class WebView final : public Com<ICoreWebView2> {
public:
    WebView() : Com("CoreWebView2") {
        settings_ = adopt(make<Settings>([](const std::string& name, bool value) {
            channel.send({{"t", "setting"}, {"name", name}, {"value", value}});
        }));
    }

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        if (settings == nullptr) return E_POINTER;
        if (closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        settings_->AddRef();
        *settings = settings_.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return copyOut(source, uri); }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (uri == nullptr) return E_INVALIDARG;
        if (closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        journal({{"event", "navigate"}, {"uri", text(uri)}});
        channel.send({{"t", "navigate"}, {"url", text(uri)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                     EventToken* t) override {
        return navigationStarting.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken t) override { return navigationStarting.remove(t); }
    HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnusedHandler* h, EventToken* t) override {
        return unused.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken t) override { return unused.remove(t); }
    HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnusedHandler* h, EventToken* t) override {
        return unused.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken t) override { return unused.remove(t); }
    HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnusedHandler* h, EventToken* t) override {
        return unused.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken t) override { return unused.remove(t); }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(NavigationCompletedParameter h, EventToken* t) override {
        return navigationCompleted.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken t) override {
        return navigationCompleted.remove(t);
    }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                          EventToken* t) override {
        return frameNavigationStarting.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken t) override {
        return frameNavigationStarting.remove(t);
    }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(FrameCompletedParameter h, EventToken* t) override {
        return unused.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken t) override { return unused.remove(t); }
    HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnusedHandler* h, EventToken* t) override {
        return unused.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken t) override { return unused.remove(t); }
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnusedHandler* h, EventToken* t) override {
        return unused.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken t) override { return unused.remove(t); }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h, EventToken* t) override {
        return processFailed.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken t) override { return processFailed.remove(t); }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (script == nullptr) return E_INVALIDARG;
        if (closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        const int id = ++lastCall_;
        journal({{"event", "script-added"}, {"length", wcslen(script)}, {"source", text(script)}});
        if (handler != nullptr) {
            handler->AddRef();
            scriptCalls_[id] = handler;
        }
        channel.send({{"t", "add-script"}, {"id", id}, {"source", text(script)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
        journal({{"event", "script-removed"}, {"id", text(id)}});
        channel.send({{"t", "remove-script"}, {"identifier", text(id)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                            ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (script == nullptr) return E_INVALIDARG;
        if (closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        const int id = ++lastCall_;
        journal({{"event", "execute-script"}, {"source", text(script)}});
        if (handler != nullptr) {
            handler->AddRef();
            executeCalls_[id] = handler;
        }
        channel.send({{"t", "eval"}, {"id", id}, {"source", text(script)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CapturePreview(std::int32_t, IStream*, IUnusedHandler*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reload() override {
        journal({{"event", "reload"}});
        channel.send({{"t", "reload"}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message) override {
        if (message == nullptr) return E_INVALIDARG;
        journal({{"event", "post-json"}, {"message", text(message)}});
        if (json::parse(text(message), nullptr, false).is_discarded()) return E_INVALIDARG;
        channel.send({{"t", "post"}, {"json", text(message)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) override {
        if (message == nullptr) return E_INVALIDARG;
        journal({{"event", "post-string"}, {"message", text(message)}});
        channel.send({{"t", "post"}, {"json", json(text(message)).dump()}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventToken* t) override {
        return webMessage.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken t) override { return webMessage.remove(t); }
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnusedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
        if (value == nullptr) return E_POINTER;
        *value = browserProcess;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GoBack() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GoForward() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnusedObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop() override {
        channel.send({{"t", "stop"}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                     EventToken* t) override {
        return newWindow.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken t) override { return newWindow.remove(t); }
    HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnusedHandler* h, EventToken* t) override {
        return unused.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventToken t) override { return unused.remove(t); }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override { return copyOut(L"", title); }
    HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
        journal({{"event", "open-dev-tools"}, {"enabled", settings_->valueAreDevToolsEnabled}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnusedHandler* h, EventToken* t) override {
        return unused.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventToken t) override {
        return unused.remove(t);
    }
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                       EventToken* t) override {
        return resourceRequested.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventToken t) override { return resourceRequested.remove(t); }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                            const WebResourceContext context) override {
        if (uri == nullptr || context < 0 || context >= kContextCount) return E_INVALIDARG;
        journal({{"event", "filter-added"}, {"uri", text(uri)}, {"context", static_cast<int>(context)}});
        filters.push_back({uri, context});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR uri,
                                                               const WebResourceContext context) override {
        if (uri == nullptr) return E_INVALIDARG;
        journal({{"event", "filter-removed"}, {"uri", text(uri)}, {"context", static_cast<int>(context)}});
        const auto before = filters.size();
        std::erase_if(filters, [&](const Filter& f) { return f.pattern == uri && f.context == context; });
        return filters.size() == before ? HRESULT_FROM_WIN32(ERROR_NOT_FOUND) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(IUnusedHandler* h, EventToken* t) override {
        return unused.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventToken t) override { return unused.remove(t); }

    // ---- what the broker reports -------------------------------------------------------

    void onRequest(const json& message);
    void onMessage(const json& message);
    void onCompleted(const json& message);
    void onNewWindow(const json& message);
    void onProcessFailed(ProcessFailedKind kind);
    void onCallAnswer(const json& message);

    void close() {
        closed = true;
        for (Handlers* list : {&navigationStarting, &navigationCompleted, &frameNavigationStarting, &processFailed,
                               &webMessage, &newWindow, &resourceRequested, &unused}) {
            list->clear();
        }
        for (auto& [id, handler] : scriptCalls_) handler->Release();
        for (auto& [id, handler] : executeCalls_) handler->Release();
        scriptCalls_.clear();
        executeCalls_.clear();
    }

    std::wstring source;
    UINT32 browserProcess = 0;
    bool closed = false;
    std::vector<Filter> filters;
    Handlers navigationStarting, navigationCompleted, frameNavigationStarting, processFailed, webMessage, newWindow,
        resourceRequested, unused;

private:
    void drop() override {
        close();
        settings_.reset();
    }
    ComPtr<Settings> settings_;
    int lastCall_ = 0;
    std::map<int, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*> scriptCalls_;
    std::map<int, ICoreWebView2ExecuteScriptCompletedHandler*> executeCalls_;
};

// The host's answer to a request, read on this thread (the body stream too).
void answerRequest(ResourceArgs* args, const std::string& rid, const std::string& url) {
    if (ResponseObject* response = args->response()) {
        json answer = response->answer();
        journal({{"event", "request-answered"}, {"uri", url}, {"status", answer["status"]}});
        answer["t"] = "fulfill";
        answer["rid"] = rid;
        channel.send(answer);
    } else {
        journal({{"event", "request-without-response"}, {"uri", url}});
        channel.send({{"t", "fail"}, {"rid", rid}, {"reason", "Failed"}});
    }
}

HeaderList headersOf(const json& headers) {
    HeaderList list;
    if (headers.is_object()) {
        for (const auto& [name, value] : headers.items()) {
            list.items.emplace_back(widen(name), widen(value.is_string() ? value.get<std::string>() : value.dump()));
        }
    }
    return list;
}

void WebView::onRequest(const json& message) {
    const std::string rid = message.value("rid", "");
    const std::string url = message.value("url", "");
    const std::wstring uri = widen(url);
    const std::string frame = message.value("frame", "");
    if (closed) {
        channel.send({{"t", "fail"}, {"rid", rid}, {"reason", "Aborted"}});
        return;
    }
    if (frame == "main" || frame == "sub") {
        // A navigation: the host may cancel it before anything is requested.
        auto args = adopt(make<NavigationArgs>(uri, message.value("user", false), message.value("redirect", false),
                                               message.value("navigation", UINT64{0}), headersOf(message["headers"])));
        if (frame == "main") {
            navigationStarting.raise<ICoreWebView2NavigationStartingEventHandler>(this, args.get());
        } else {
            frameNavigationStarting.raise<ICoreWebView2NavigationStartingEventHandler>(this, args.get());
        }
        journal({{"event", frame == "main" ? "navigation-starting" : "frame-navigation-starting"},
                 {"uri", url},
                 {"cancelled", args->cancelled()}});
        if (args->cancelled()) {
            channel.send({{"t", "fail"}, {"rid", rid}, {"reason", "Aborted"}, {"cancelled", true}});
            if (frame == "main") {
                later([this, id = message.value("navigation", UINT64{0})] {
                    onCompleted({{"navigation", id}, {"success", false}, {"status", 14}});
                });
            }
            return;
        }
    }
    const std::int32_t context = contextOf(message.value("type", ""));
    bool wanted = false;
    for (const Filter& filter : filters) {
        if ((filter.context == kWebResourceContextAll || filter.context == context) && matches(filter.pattern, uri)) {
            wanted = true;
        }
    }
    if (!wanted || resourceRequested.empty()) {
        // Nothing but the host answers requests: this one fails.
        journal({{"event", "request-unserved"}, {"uri", url}, {"type", message.value("type", "")}});
        channel.send({{"t", "fail"}, {"rid", rid}, {"reason", "BlockedByClient"}});
        return;
    }
    auto request =
        adopt(make<RequestObject>(uri, widen(message.value("method", "GET")), headersOf(message["headers"])));
    auto args = adopt(make<ResourceArgs>(std::move(request), context,
                                         [rid, url](ResourceArgs* done) { answerRequest(done, rid, url); }));
    resourceRequested.raise<ICoreWebView2WebResourceRequestedEventHandler>(this, args.get());
    // Without a deferral the answer is the response the handler has set by now.
    if (!args->deferred()) answerRequest(args.get(), rid, url);
}

void WebView::onMessage(const json& message) {
    if (closed || !settings_->valueIsWebMessageEnabled) return;
    const std::string asJson = message.value("json", "null");
    std::optional<std::wstring> asString;
    const json parsed = json::parse(asJson, nullptr, false);
    if (parsed.is_string()) asString = widen(parsed.get<std::string>());
    journal({{"event", "web-message"}, {"source", message.value("source", "")}, {"json", asJson}});
    auto args = adopt(make<MessageArgs>(widen(message.value("source", "")), widen(asJson), std::move(asString)));
    webMessage.raise<ICoreWebView2WebMessageReceivedEventHandler>(this, args.get());
}

void WebView::onCompleted(const json& message) {
    if (closed) return;
    const bool success = message.value("success", false);
    journal({{"event", "navigation-completed"}, {"success", success}, {"navigation", message.value("navigation", 0)}});
    if (message.contains("url") && success) source = widen(message.value("url", ""));
    auto args = adopt(make<CompletedArgs>(success, message.value("status", 0), message.value("navigation", UINT64{0})));
    navigationCompleted.raise<ICoreWebView2NavigationCompletedEventHandler>(this, args.get());
}

void WebView::onNewWindow(const json& message) {
    const std::string url = message.value("url", "");
    auto args = adopt(make<NewWindowArgs>(widen(url), message.value("user", false)));
    if (!closed) newWindow.raise<ICoreWebView2NewWindowRequestedEventHandler>(this, args.get());
    journal({{"event", "new-window-requested"}, {"uri", url}, {"handled", args->handled()}});
    channel.send({{"t", "new-window-answer"}, {"rid", message.value("rid", "")}, {"handled", args->handled()}});
}

void WebView::onProcessFailed(ProcessFailedKind kind) {
    if (closed) return;
    journal({{"event", "process-failed"}, {"kind", static_cast<int>(kind)}});
    auto args = adopt(make<FailedArgs>(kind));
    processFailed.raise<ICoreWebView2ProcessFailedEventHandler>(this, args.get());
}

void WebView::onCallAnswer(const json& message) {
    const int id = message.value("id", 0);
    const std::string kind = message.value("t", "");
    const bool failed = message.contains("error");
    if (kind == "script-added") {
        auto found = scriptCalls_.find(id);
        if (found == scriptCalls_.end()) return;
        auto* handler = found->second;
        scriptCalls_.erase(found);
        handler->Invoke(failed ? E_FAIL : S_OK, widen(message.value("identifier", "")).c_str());
        handler->Release();
    } else {
        auto found = executeCalls_.find(id);
        if (found == executeCalls_.end()) return;
        auto* handler = found->second;
        executeCalls_.erase(found);
        handler->Invoke(failed ? E_FAIL : S_OK, widen(message.value("json", "null")).c_str());
        handler->Release();
    }
}

// The one environment of the process, and what is waiting for the broker.
struct Pending {
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environment = nullptr;
    std::vector<std::pair<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*, HWND>> controllers;
};
Pending pending;
ComPtr<WebView> currentView;
class Controller;
Controller* currentController = nullptr;  // owned by the host; cleared when it closes
bool browserReady = false;
bool brokerGone = false;
std::string browserVersion = "121.0.2277.86";
UINT32 browserPid = 0;

// ---- the controller and its window -----------------------------------------------------

class Controller final : public Com<ICoreWebView2Controller2> {
public:
    Controller(HWND parent, ComPtr<WebView> view)
        : Com("CoreWebView2Controller"), parent_(parent), view_(std::move(view)) {
        GetClientRect(parent, &bounds_);
        surface_ = std::make_unique<Surface>(parent, bounds_, [](const json& input) { channel.send(input); });
        background_ = Color{255, 255, 255, 255};
    }
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
        if (visible == nullptr) return E_POINTER;
        *visible = visible_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        visible_ = visible != FALSE;
        journal({{"event", "visible"}, {"value", visible_}});
        if (surface_) surface_->setVisible(visible_);
        channel.send({{"t", "visible"}, {"value", visible_}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
        if (bounds == nullptr) return E_POINTER;
        *bounds = bounds_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        bounds_ = bounds;
        journal({{"event", "bounds"},
                 {"left", bounds.left},
                 {"top", bounds.top},
                 {"right", bounds.right},
                 {"bottom", bounds.bottom}});
        applyBounds();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) override {
        if (zoom == nullptr) return E_POINTER;
        *zoom = zoom_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) override {
        if (zoom <= 0) return E_INVALIDARG;
        zoom_ = zoom;
        journal({{"event", "zoom"}, {"value", zoom}});
        applyBounds();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnusedHandler* h, EventToken* t) override {
        return unused_.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken t) override { return unused_.remove(t); }
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override {
        if (zoom <= 0) return E_INVALIDARG;
        zoom_ = zoom;
        return put_Bounds(bounds);
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(std::int32_t) override {
        if (surface_) surface_->focus();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnusedHandler* h, EventToken* t) override {
        return unused_.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken t) override { return unused_.remove(t); }
    HRESULT STDMETHODCALLTYPE add_GotFocus(IUnusedHandler* h, EventToken* t) override {
        return unused_.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken t) override { return unused_.remove(t); }
    HRESULT STDMETHODCALLTYPE add_LostFocus(IUnusedHandler* h, EventToken* t) override {
        return unused_.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken t) override { return unused_.remove(t); }
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnusedHandler* h, EventToken* t) override {
        return unused_.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken t) override { return unused_.remove(t); }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
        if (parent == nullptr) return E_POINTER;
        *parent = parent_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
        parent_ = parent;
        if (surface_) surface_->setParent(parent);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close() override {
        if (closed_) return S_OK;
        closed_ = true;
        journal({{"event", "controller-closed"}});
        channel.send({{"t", "close"}});
        surface_.reset();
        unused_.clear();
        if (view_) view_->close();
        if (currentController == this) currentController = nullptr;
        currentView.reset();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
        if (view == nullptr) return E_POINTER;
        if (closed_ || !view_) {
            *view = nullptr;
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
        view_->AddRef();
        *view = view_.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) override {
        if (color == nullptr) return E_POINTER;
        *color = background_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) override {
        // WebView2 takes only opaque or fully transparent colours.
        if (color.a != 0 && color.a != 255) return E_INVALIDARG;
        background_ = color;
        journal({{"event", "background"}, {"a", color.a}, {"r", color.r}, {"g", color.g}, {"b", color.b}});
        sendBackground();
        return S_OK;
    }

    void onFrame(const json& message) {
        if (surface_) surface_->show(message);
    }
    void sendBackground() {
        // Frames come without alpha: a transparent web view shows the host window's own
        // background colour, as it does on Windows.
        Color shown = background_;
        if (shown.a == 0) {
            COLORREF under = RGB(255, 255, 255);
            if (auto brush = reinterpret_cast<HBRUSH>(GetClassLongPtrW(parent_, GCLP_HBRBACKGROUND))) {
                LOGBRUSH info{};
                if (GetObjectW(brush, sizeof info, &info) == sizeof info) under = info.lbColor;
            }
            shown = Color{255, GetRValue(under), GetGValue(under), GetBValue(under)};
        }
        channel.send({{"t", "background"}, {"r", shown.r}, {"g", shown.g}, {"b", shown.b}});
    }
    void applyBounds() {
        if (surface_) surface_->setBounds(bounds_);
        channel.send({{"t", "bounds"},
                      {"width", std::max<LONG>(1, bounds_.right - bounds_.left)},
                      {"height", std::max<LONG>(1, bounds_.bottom - bounds_.top)},
                      {"zoom", zoom_}});
    }

private:
    bool answers(REFIID iid) const override {
        return IsEqualIID(iid, ICoreWebView2Controller::kIid) || IsEqualIID(iid, ICoreWebView2Controller2::kIid);
    }
    void drop() override {
        Close();
        view_.reset();
    }
    HWND parent_;
    ComPtr<WebView> view_;
    std::unique_ptr<Surface> surface_;
    RECT bounds_{};
    double zoom_ = 1.0;
    bool visible_ = true;
    bool closed_ = false;
    Color background_{};
    Handlers unused_;
};

// ---- the environment -------------------------------------------------------------------

class Environment final : public Com<ICoreWebView2Environment> {
public:
    Environment() : Com("CoreWebView2Environment") {}
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (handler == nullptr) return E_POINTER;
        if (!IsWindow(parent)) return E_INVALIDARG;
        journal({{"event", "create-controller"}, {"parent", reinterpret_cast<std::uintptr_t>(parent)}});
        handler->AddRef();
        pending.controllers.emplace_back(handler, parent);
        channel.send({{"t", "create-view"}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        if (response == nullptr) return E_POINTER;
        *response = make<ResponseObject>(content, status, reason, headers);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        return copyOut(widen(browserVersion), version);
    }
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnusedHandler* h, EventToken* t) override {
        return unused_.add(reinterpret_cast<IUnknown*>(h), t);
    }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventToken t) override { return unused_.remove(t); }

private:
    void drop() override { unused_.clear(); }
    Handlers unused_;
};
ComPtr<Environment> environment;

void dispatch(const json& message) {
    const std::string kind = message.value("t", "");
    if (kind == "ready") {
        browserReady = true;
        browserVersion = message.value("version", browserVersion);
        browserPid = message.value("pid", 0u);
        journal({{"event", "browser-started"}, {"version", browserVersion}});
        if (auto* handler = std::exchange(pending.environment, nullptr)) {
            handler->Invoke(S_OK, environment.get());
            handler->Release();
        }
    } else if (kind == "view-ready") {
        if (pending.controllers.empty()) return;
        auto [handler, parent] = pending.controllers.front();
        pending.controllers.erase(pending.controllers.begin());
        currentView = adopt(make<WebView>());
        currentView->browserProcess = browserPid;
        auto controller = adopt(make<Controller>(parent, currentView));
        currentController = controller.get();
        controller->sendBackground();
        controller->applyBounds();
        handler->Invoke(S_OK, controller.get());
        handler->Release();
    } else if (kind == "request") {
        if (currentView) {
            currentView->onRequest(message);
        } else {
            channel.send({{"t", "fail"}, {"rid", message.value("rid", "")}, {"reason", "Aborted"}});
        }
    } else if (kind == "message") {
        if (currentView) currentView->onMessage(message);
    } else if (kind == "completed") {
        if (currentView) currentView->onCompleted(message);
    } else if (kind == "source") {
        if (currentView) currentView->source = widen(message.value("url", ""));
    } else if (kind == "new-window") {
        if (currentView) currentView->onNewWindow(message);
    } else if (kind == "script-added" || kind == "eval-result") {
        if (currentView) currentView->onCallAnswer(message);
    } else if (kind == "frame") {
        if (currentController != nullptr && currentView && !currentView->closed) currentController->onFrame(message);
    } else if (kind == "process-failed") {
        if (currentView) currentView->onProcessFailed(static_cast<ProcessFailedKind>(message.value("kind", 0)));
    } else if (kind == "broker-gone") {
        if (!brokerGone && currentView && !currentView->closed) {
            brokerGone = true;
            currentView->onProcessFailed(kBrowserProcessExited);
        }
    }
}

}  // namespace
}  // namespace standin

using namespace standin;

// What Microsoft's loader calls. The first parameter is a one-byte bool: only its low byte
// is set by the caller.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder,
                                                IUnknown* environmentOptions,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (handler == nullptr) return E_POINTER;
    // A loader frees this library right after this call; its objects outlive that.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&CreateWebViewEnvironmentWithOptionsInternal), &self);

    json entry = {{"event", "environment"},
                  {"checkRunningInstance", checkRunningInstance},
                  {"runtimeType", runtimeType},
                  {"userDataFolder", userDataFolder != nullptr ? narrow(userDataFolder) : ""}};
    std::string arguments;
    if (environmentOptions != nullptr) {
        ComPtr<ICoreWebView2EnvironmentOptions> options;
        if (SUCCEEDED(environmentOptions->QueryInterface(ICoreWebView2EnvironmentOptions::kIid,
                                                         reinterpret_cast<void**>(options.put())))) {
            CoString value;
            if (SUCCEEDED(options->get_AdditionalBrowserArguments(value.put()))) arguments = narrow(value.get());
            entry["browserArguments"] = arguments;
            if (SUCCEEDED(options->get_Language(value.put()))) entry["language"] = narrow(value.get());
            if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(value.put()))) {
                entry["targetCompatibleBrowserVersion"] = narrow(value.get());
            }
        }
    }
    journal(entry);

    if (environment) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);  // one per process here
    if (!startLoop()) return E_FAIL;
    const std::wstring port = environmentText(L"KESTRUNE_STANDIN_PORT");
    if (port.empty() || !channel.open(_wtoi(port.c_str()), narrow(environmentText(L"KESTRUNE_STANDIN_TOKEN")))) {
        journal({{"event", "no-broker"}, {"port", narrow(port)}});
        return E_FAIL;
    }
    environment = adopt(make<Environment>());
    handler->AddRef();
    pending.environment = handler;
    channel.send({{"t", "start-browser"},
                  {"arguments", arguments},
                  {"userDataFolder", userDataFolder != nullptr ? narrow(userDataFolder) : ""}});
    return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) {
        // What the host still holds when the process ends.
        std::vector<std::string> live;
        {
            const std::lock_guard lock(ledger().lock);
            for (const auto& [object, entry] : ledger().live) {
                // The runtime's own reference to its environment is not the host's.
                const long held = entry.second->load() - (object == environment.get() ? 1 : 0);
                if (held > 0) live.push_back(entry.first + " x" + std::to_string(held));
            }
        }
        journal({{"event", "process-detach"}, {"live", live}});
    }
    return TRUE;
}
