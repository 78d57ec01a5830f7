// How close the fastest-server selection's measured times come to the known
// delays of two origins (120 ms and 300 ms): the error in milliseconds over
// repeated selections. Figures only.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "common/FaultServer.h"
#include "config/f_CommunicationConfig.h"
#include "connect/f_SelectFastestServer.h"
#include "connect/f_TestObserver.h"
#include "support/f_DataVO.h"

using namespace upcheck;
using namespace upcheck::test;

namespace {
// An entry of Elapsed stays at -1 when its server reports no time, and the figures then take it as
// a measurement: -1 - 300 = -301 for the slow one.
struct Times : ITestObserver {
    void ServerTimed(std::int32_t index, bool, std::optional<std::int64_t> elapsed, const std::string&) override {
        if (elapsed) Elapsed[static_cast<std::size_t>(index)] = *elapsed;
    }
    std::int64_t Elapsed[2] = {-1, -1};
};
}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    // The slow server comes first, so the expected choice is index 1, not the first entry.
    // Servers, Elapsed and errors all share this order.
    const int delays[2] = {300, 120};
    std::vector<std::unique_ptr<FaultServer>> servers;
    auto config = std::make_unique<TCommuniConfigImpl>();
    config->SetTimeout(5000);
    for (int d : delays) {
        FaultBehaviour b = ReplyWithStatus(200);
        b.Delay = std::chrono::milliseconds(d);
        // The vector keeps each server alive until main returns, and the server must exist before
        // its port can be put in the configuration.
        servers.push_back(std::make_unique<FaultServer>(b));
        auto s = std::make_unique<TCommuniServer>();
        s->Address = "127.0.0.1";
        s->Port = servers.back()->Port();
        config->AddServer(std::move(s));
    }
    std::vector<std::int64_t> errors[2];
    int chosenFast = 0;
    for (int r = 0; r < rounds; ++r) {
        TDataVO request;
        Times times;
        // The comparison adds 1 or 0. Times is new in each round, so no measurement carries over
        // from the round before.
        chosenFast += SelectFastestServer(*config, request, &times) == 1;
        for (int i = 0; i < 2; ++i) errors[i].push_back(times.Elapsed[i] - delays[i]);
    }
    std::printf("rounds: %d, the 120 ms server chosen %d times\n", rounds, chosenFast);
    for (int i = 0; i < 2; ++i) {
        auto e = errors[i];
        std::sort(e.begin(), e.end());
        // With 20 rounds the median is e[10], the upper of the two middle values.
        std::printf("delay %3d ms: measured minus delay: min %lld, median %lld, max %lld ms\n", delays[i],
                    static_cast<long long>(e.front()), static_cast<long long>(e[e.size() / 2]),
                    static_cast<long long>(e.back()));
    }
    // The exit status depends on the choices alone; the size of the timing errors does not change
    // it.
    return chosenFast == rounds ? 0 : 1;
}
