/*
 * Plays one side of a conversation from a list of steps and fails the code under test as soon as
 * it departs from them. The builder methods append steps; WriteAll, ReadSome and Reconnect then
 * consume them in order through next_, with readOffset_ marking how far a read step has been
 * delivered. A departure throws a TProbeFailure and stays recorded in error_. Phases entered and
 * reconnects are logged in phases_.
 */
#include "common/ScriptedStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace upcheck::test {

namespace {

// Printable text of bytes for a script error.
std::string Shown(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // The backslash is escaped too, so an escape cannot be mistaken for literal text: a
        // newline shows as \x0a, a backslash as \x5c.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

ScriptedStream& ScriptedStream::Write(std::string_view bytes) {
    steps_.push_back(Step{Kind::Write, std::string(bytes), false, {}});
    return *this;
}

ScriptedStream& ScriptedStream::WriteWiped(std::string_view bytes) {
    steps_.push_back(Step{Kind::Write, std::string(bytes), true, {}});
    return *this;
}

ScriptedStream& ScriptedStream::Read(std::string_view bytes) {
    steps_.push_back(Step{Kind::Read, std::string(bytes), false, {}});
    return *this;
}

ScriptedStream& ScriptedStream::End() {
    steps_.push_back(Step{Kind::End, {}, false, {}});
    return *this;
}

ScriptedStream& ScriptedStream::Fail(TProbeFailure failure) {
    steps_.push_back(Step{Kind::Fail, {}, false, std::move(failure)});
    return *this;
}

ScriptedStream& ScriptedStream::NewConnection() {
    steps_.push_back(Step{Kind::Reconnect, {}, false, {}});
    return *this;
}

void ScriptedStream::Reconnect() {
    CheckWiped();
    // A reconnect drops what was left unread of the connection before.
    if (next_ < steps_.size() && steps_[next_].kind == Kind::Read && readOffset_ > 0) {
        ++next_;
        readOffset_ = 0;
    }
    if (next_ >= steps_.size() || steps_[next_].kind != Kind::Reconnect) ScriptBroken("a reconnect the script does not make");
    ++next_;
    phases_.push_back(TProbePhase::Connect);
}

std::size_t ScriptedStream::UnreadBytes() const {
    if (next_ < steps_.size() && steps_[next_].kind == Kind::Read) return steps_[next_].bytes.size() - readOffset_;
    return 0;
}

void ScriptedStream::ScriptBroken(std::string what) {
    // Keeps the first departure, so later ones throw that message again. This never returns, which
    // callers rely on to guard their access to steps_[next_].
    if (error_.empty()) error_ = std::move(what);
    throw TProbeFailure{TProbeCause::ConnectionClosed, "script: " + error_, {}};
}

void ScriptedStream::CheckWiped() {
    if (wipedData_ == nullptr) return;
    const bool zero = std::all_of(wipedData_, wipedData_ + wipedSize_, [](char c) { return c == '\0'; });
    // Cleared before the throw, so one unwiped buffer is reported once.
    wipedData_ = nullptr;
    if (!zero) ScriptBroken("the buffer of a write that had to be overwritten still holds its bytes");
}

void ScriptedStream::EnterPhase(TProbePhase phase) {
    CheckWiped();
    phases_.push_back(phase);
}

void ScriptedStream::WriteAll(std::string_view bytes) {
    CheckWiped();
    if (next_ >= steps_.size()) ScriptBroken("a write of \"" + Shown(bytes) + "\" after the end of the script");
    Step& step = steps_[next_];
    if (step.kind == Kind::Fail) {
        // Steps past the failure before throwing, so a retry meets the next step.
        ++next_;
        throw step.failure;
    }
    if (step.kind != Kind::Write) ScriptBroken("a write of \"" + Shown(bytes) + "\" where the script does not write");
    if (bytes != step.bytes) {
        ScriptBroken("wrote \"" + Shown(bytes) + "\" where the script expects \"" + Shown(step.bytes) + "\"");
    }
    ++next_;
    if (step.wiped) {
        // The caller can wipe only after this returns, so the check waits for the next write,
        // read, reconnect or phase. The caller's buffer must stay alive until then.
        wipedData_ = bytes.data();
        wipedSize_ = bytes.size();
    }
}

std::size_t ScriptedStream::ReadSome(char* data, std::size_t size, std::string_view what) {
    CheckWiped();
    if (size == 0) ScriptBroken("a read of no bytes (" + std::string(what) + ")");
    if (next_ >= steps_.size()) ScriptBroken("a read (" + std::string(what) + ") after the end of the script");
    Step& step = steps_[next_];
    switch (step.kind) {
        case Kind::Write:
            ScriptBroken("a read (" + std::string(what) + ") where the script expects a write of \"" +
                         Shown(step.bytes) + "\"");
        case Kind::Fail:
            ++next_;
            throw step.failure;
        case Kind::End:
            ++next_;
            throw ClosedEarlyFailure(what);
        case Kind::Reconnect:
            ScriptBroken("a read (" + std::string(what) + ") where the script reconnects");
        case Kind::Read:
            break;
    }
    // Delivers from one step at a time: a 4-byte step read with size 3 gives 3 bytes, then 1, and
    // never runs on into a following read step.
    const std::size_t count = std::min(size, step.bytes.size() - readOffset_);
    std::memcpy(data, step.bytes.data() + readOffset_, count);
    readOffset_ += count;
    if (readOffset_ == step.bytes.size()) {
        ++next_;
        readOffset_ = 0;
    }
    return count;
}

}  // namespace upcheck::test
