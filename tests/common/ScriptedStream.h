// A probe stream (protocol/f_ProbeStream.h) that plays a script instead of
// a socket: the writes it expects, in order and byte for byte, and what each
// read gets (canned bytes, the end of the stream, an error such as a
// deadline). It lets the handshake sequences run as rows of a table, without
// threads or sockets. A step the sequence did not take, a write that differs
// from the script or a read past its end is a script error: the stream ends
// the sequence with a failure and ScriptError() says what happened.
//
// One stream is used by one thread; it is not meant to be shared.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/f_ProbeStream.h"

namespace upcheck::test {

class ScriptedStream final : public IProbeStream {
public:
    // Builds the script, one step after the other.
    // The sequence writes exactly `bytes` in one WriteAll.
    ScriptedStream& Write(std::string_view bytes);
    // The same, and the buffer it was handed must hold only zero bytes by
    // the sequence's next step (a login overwritten as soon as it is sent).
    ScriptedStream& WriteWiped(std::string_view bytes);
    // The next reads get these bytes, as one piece (a read asking for fewer
    // gets the first of them, the next read the rest).
    ScriptedStream& Read(std::string_view bytes);
    // The next read finds the end of the stream (the peer closed).
    ScriptedStream& End();
    // The next operation, read or write, raises `failure`.
    ScriptedStream& Fail(TProbeFailure failure);
    // The sequence drops the connection and makes a new one here.
    ScriptedStream& NewConnection();

    // IProbeStream
    void EnterPhase(TProbePhase phase) override;
    void WriteAll(std::string_view bytes) override;
    std::size_t ReadSome(char* data, std::size_t size, std::string_view what) override;
    void Reconnect() override;

    // Empty while the sequence has done what the script says.
    const std::string& ScriptError() const { return error_; }
    // Steps of the script that the sequence did not reach.
    std::size_t StepsLeft() const { return steps_.size() - next_; }
    // The phases entered, in order.
    const std::vector<TProbePhase>& Phases() const { return phases_; }
    // Bytes still unread of a Read step that was read in part.
    std::size_t UnreadBytes() const;

private:
    enum class Kind { Write, Read, End, Fail, Reconnect };
    struct Step {
        Kind kind;
        std::string bytes;
        bool wiped = false;
        TProbeFailure failure;
    };
    // Checks the buffer of a WriteWiped step at the next step of the sequence.
    void CheckWiped();
    [[noreturn]] void ScriptBroken(std::string what);

    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::size_t readOffset_ = 0;  // into steps_[next_] when it is a Read in part taken
    std::vector<TProbePhase> phases_;
    std::string error_;
    const char* wipedData_ = nullptr;  // the buffer of the last WriteWiped step, until checked
    std::size_t wipedSize_ = 0;
};

}  // namespace upcheck::test
