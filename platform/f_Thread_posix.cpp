// Library threads on POSIX: std::thread. The shared library is never
// unmapped (linked -z nodelete), so nothing more keeps its code in place.
#include <thread>

#include "platform/f_Thread.h"

namespace upcheck {

namespace {

class TPosixThread final : public TLibraryThread {
public:
    explicit TPosixThread(std::function<void()> body)
        : FThread([body = std::move(body)] {
              try {
                  body();
              } catch (...) {
              }
          }) {}
    ~TPosixThread() override {
        if (FThread.joinable()) FThread.detach();
    }
    void Join() override { FThread.join(); }
    void Detach() override { FThread.detach(); }
    bool IsCurrent() const override { return FThread.get_id() == std::this_thread::get_id(); }
    bool Joinable() const override { return FThread.joinable(); }

private:
    std::thread FThread;
};

}  // namespace

std::unique_ptr<TLibraryThread> StartLibraryThread(std::function<void()> body) {
    return std::make_unique<TPosixThread>(std::move(body));
}

}  // namespace upcheck
