// Loader of the communication configuration file "MainCommunication.ncc" in
// the application folder.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/f_XmlReader.h"
#include "support/f_DataVO.h"

namespace upcheck {

// The key under which each loaded configuration is stored in the request.
inline constexpr const char* kCommuniConfigKey = "communiConfig";
// The file name, appended directly to GetAppPath().
inline constexpr const char* kCommuniConfigFileName = "MainCommunication.ncc";

// A value element of the configuration that is present without a value, or an
// integer element whose text is not an integer.
class ECommuniConfigFormat : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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
bool LoadCommuniConfig(TDataVO& request, std::string& message);

// Builds one configuration from one configuration element and stores it in
// `request` under kCommuniConfigKey. True with `message` untouched; false with
// `message` set to "格式不正确,请检查!" when NAME is missing or another value
// element is malformed (nothing is stored then). Raises for a present NAME
// without a value, as LoadCommuniConfig says.
bool ParseCommuniConfig(TDataVO& request, const TXmlNode& node, std::string& message);

}  // namespace upcheck
