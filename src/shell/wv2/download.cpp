// The bootstrapper's download, by WinHTTP. One function, so that it can move to the
// launcher's own HTTP client once that one is built for Windows.

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "shell/wv2/runtime.hpp"
#include "shell/wv2/text.hpp"

namespace kestrune::shell::wv2 {

namespace {

struct InternetHandle {
    HINTERNET handle = nullptr;
    ~InternetHandle() {
        if (handle != nullptr) WinHttpCloseHandle(handle);
    }
};

Error failure(std::string_view what, const std::string& url, DWORD error) {
    return Error("failed to download " + url + ": " + std::string(what) + ": " +
                 systemMessage(error, GetModuleHandleW(L"winhttp.dll")));
}

}  // namespace

Status downloadFile(const std::string& url, const std::string& path) {
    const std::wstring wideUrl = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) return failure("bad address", url, GetLastError());
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    const InternetHandle session{
        WinHttpOpen(L"Kestrune", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
    if (session.handle == nullptr) return failure("session", url, GetLastError());
    const InternetHandle connection{WinHttpConnect(session.handle, host.c_str(), parts.nPort, 0)};
    if (connection.handle == nullptr) return failure("connect", url, GetLastError());
    const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    const InternetHandle request{WinHttpOpenRequest(connection.handle, L"GET", target.c_str(), nullptr,
                                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure)};
    if (request.handle == nullptr) return failure("request", url, GetLastError());
    if (!WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.handle, nullptr)) {
        return failure("request", url, GetLastError());
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return failure("response", url, GetLastError());
    }
    if (status != 200) return Error("failed to download " + url + ": bad status: " + std::to_string(status));

    auto file = platform::File::open(path, platform::File::Mode::truncate, 0666);
    if (!file) return file.error();
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD read = 0;
        if (!WinHttpReadData(request.handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
            return failure("reading", url, GetLastError());
        }
        if (read == 0) break;
        if (auto written = file->write(std::string_view(buffer.data(), read)); !written) return written.error();
    }
    return file->close();
}

}  // namespace kestrune::shell::wv2
