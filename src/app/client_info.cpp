// Placeholder until the manifest fetch lands.

#include "app/app.hpp"

namespace kestrune {

Status App::fetchClientInfo(ClientInfo* snapshot) {
    if (snapshot != nullptr) *snapshot = clientInfo();
    return Error("failed to fetch client info: not built yet");
}

}  // namespace kestrune
