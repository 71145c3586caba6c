// The game server's status probe.

#include <chrono>
#include <string>

#include "app/app.hpp"
#include "core/http.hpp"
#include "core/server_status.hpp"

namespace kestrune {

ServerStatus App::GetServerStatus() {
    const auto start = std::chrono::steady_clock::now();
    http::Options options;
    options.timeout = endpoints_.statusTimeout;
    // A longer body is no answer: dropped like one that could not be read.
    options.maxBodyBytes = static_cast<std::int64_t>(kStatusBodyLimit);
    http::Client client(options);
    std::string body;
    const http::Outcome outcome = client.get(endpoints_.statusURL, body);
    // An answer past the limit is no answer, as if none had arrived.
    if (outcome.stage == http::Stage::request || outcome.bodyTooLong) {
        logger_.error("Error fetching server status: {}", outcome.error.message());
        return {};
    }
    if (!outcome.ok() || !outcome.head) return {};  // the body could not be read

    ServerStatus status;
    if (outcome.headArrived) {
        // Until the head arrived: connecting and the server's answer, not the body.
        status.Ping = std::chrono::duration_cast<std::chrono::milliseconds>(*outcome.headArrived - start).count();
    }
    logger_.info("Server status response: {}", http::bodyForLog(body));
    const StatusReading reading = readServerStatus(body, outcome.head->status == 200);
    status.Online = reading.online;
    status.Players = reading.players;
    return status;
}

std::int64_t App::GetPing() { return GetServerStatus().Ping; }

}  // namespace kestrune
