// Loader of the communication configuration file "MainCommunication.ncc" in
// the application folder.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/f_XmlReader.h"
#include "support/f_DataVO.h"

namespace upcheck {

// The key under which each loaded configuration is stored in the request.
inline constexpr const char* kCommuniConfigKey = "communiConfig";
// The file name, appended directly to GetAppPath().
inline constexpr const char* kCommuniConfigFileName = "MainCommunication.ncc";

// The most servers one configuration may list. A real configuration lists a
// handful; the servers are timed one after another, each for up to the
// configuration's time-out, so this count bounds both the memory and the
// duration of a test. A SERVERS element with more child nodes makes its
// configuration malformed; the count is taken before any server record is
// made.
inline constexpr std::int32_t kMaxServersPerConfig = 256;

// A value element of the configuration that is present without a value, or an
// integer element whose text is not an integer.
class ECommuniConfigFormat : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why a load failed, for reports; the message stays the loader's own.
enum class TConfigLoadError : std::uint8_t {
    None,
    Missing,         // no file at the path
    NotLoadable,     // unreadable, too large for the reader, or not well-formed XML
    Malformed,       // a configuration without NAME or with a value element without a valid value
    TooManyServers,  // a SERVERS element with more than kMaxServersPerConfig child nodes
};

struct TConfigLoadFailure {
    TConfigLoadError Error = TConfigLoadError::None;
    std::string Path;  // the file's full path, once it is known
    // NotLoadable because the system would not open or read the file: its
    // text ("Too many open files"), and whether the process had run out of
    // file descriptors (the file itself may be sound). Empty and false
    // otherwise.
    std::string Reason;
    bool OutOfDescriptors = false;
};

// Loads every configuration element of the file into `request` under
// kCommuniConfigKey; each one replaces (and frees) the one before, so the last
// stays. True with `message` untouched on success (also when the file has no
// COMMUNICATIONS element or it is empty); false with `message` set to the
// reason when the file is missing, cannot be loaded, or a configuration is
// malformed. Configurations stored before a malformed one stay in `request`.
//
// A NAME element that is present but empty, or that holds anything but a
// single text, raises (EXmlError or ECommuniConfigFormat) out of this function
// to its caller.
//
// With `failure`, the call also says there why it failed (Malformed for the
// raised NAME error too) and on which file; it is left as it is on success.
// Memory that runs out is no fault of the file: std::bad_alloc goes on.
bool LoadCommuniConfig(TDataVO& request, std::string& message, TConfigLoadFailure* failure = nullptr);

// Builds one configuration from one configuration element and stores it in
// `request` under kCommuniConfigKey. True with `message` untouched; false with
// `message` set to "格式不正确,请检查!" when NAME is missing, another value
// element is malformed or SERVERS has more than kMaxServersPerConfig child
// nodes (nothing is stored then; `error`, when given, says which). Raises for
// a present NAME without a value, as LoadCommuniConfig says.
bool ParseCommuniConfig(TDataVO& request, const TXmlNode& node, std::string& message,
                        TConfigLoadError* error = nullptr);

}  // namespace upcheck
