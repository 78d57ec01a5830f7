#include "config/f_LoadCommuniConfig.h"

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "config/f_CommunicationConfig.h"
#include "host/f_FrameKit.h"
#include "platform/f_FileSystem.h"
#include "platform/f_TextEncoding.h"

namespace upcheck {

namespace {

constexpr const char* kFormatMessage = "格式不正确,请检查!";

// A SERVERS element with more children than a configuration may list.
class ETooManyServers : public ECommuniConfigFormat {
public:
    ETooManyServers() : ECommuniConfigFormat("element SERVERS lists more than the servers allowed") {}
};

// The text of a value element; a present element with the empty text is a
// format error, exactly as a wrong value is. The reader raises for an element
// that does not hold a single text.
std::string ReadValue(const TXmlNode& element, const char* name) {
    std::string text = element.Text();
    if (text.empty()) throw ECommuniConfigFormat(std::string("element ") + name + " is empty");
    return text;
}

// An optional sign followed by decimal digits, within the signed 32-bit
// range. Spaces, fractions, other number forms and values out of range are
// format errors.
std::int32_t ParseInteger(const std::string& text, const char* name) {
    std::string_view digits(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    bool allDigits = !digits.empty();
    for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
    if (!allDigits) throw ECommuniConfigFormat(std::string("element ") + name + " is not an integer");
    std::int64_t magnitude = 0;
    for (char c : digits) {
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > std::int64_t{2147483648}) break;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) {
        throw ECommuniConfigFormat(std::string("element ") + name + " is outside the 32-bit range");
    }
    return static_cast<std::int32_t>(value);
}

// Reads the optional element `name` of `parent` into `apply` when present.
template <typename Apply>
void IfPresent(const TXmlNode& parent, const char* name, Apply apply) {
    if (std::unique_ptr<TXmlNode> element = parent.FindChild(name)) apply(*element);
}

using TIntSetter = void (TCommuniConfig::*)(std::int32_t);
using TTextSetter = void (TCommuniConfig::*)(std::string);

void ReadIntegerElement(const TXmlNode& parent, const char* name, TCommuniConfig& config, TIntSetter setter) {
    IfPresent(parent, name, [&](const TXmlNode& e) { (config.*setter)(ParseInteger(ReadValue(e, name), name)); });
}

void ReadTextElement(const TXmlNode& parent, const char* name, TCommuniConfig& config, TTextSetter setter) {
    IfPresent(parent, name, [&](const TXmlNode& e) { (config.*setter)(ReadValue(e, name)); });
}

// One server element: every value element optional, an empty one keeps the
// field's default.
std::unique_ptr<TCommuniServer> ReadServer(const TXmlNode& element) {
    auto server = std::make_unique<TCommuniServer>();
    IfPresent(element, "SERVERIP", [&](const TXmlNode& e) {
        std::string text = e.Text();
        if (!text.empty()) server->Address = std::move(text);
    });
    IfPresent(element, "PORT", [&](const TXmlNode& e) {
        const std::string text = e.Text();
        if (!text.empty()) server->Port = ParseInteger(text, "PORT");
    });
    IfPresent(element, "SERVERACTION", [&](const TXmlNode& e) {
        std::string text = e.Text();
        if (!text.empty()) server->Action = std::move(text);
    });
    return server;
}

// Steps that a failure turns into the format message.
void FillConfig(TCommuniConfig& config, const TXmlNode& node) {
    ReadTextElement(node, "DESCRIBE", config, &TCommuniConfig::SetDescribe);

    if (std::unique_ptr<TXmlNode> servers = node.FindChild("SERVERS")) {
        const std::int32_t count = servers->ChildCount();
        if (count > kMaxServersPerConfig) throw ETooManyServers();
        for (std::int32_t i = 0; i < count; ++i) config.AddServer(ReadServer(*servers->ChildAt(i)));
    }

    ReadIntegerElement(node, "SERVERTYPE", config, &TCommuniConfig::SetServerType);
    ReadIntegerElement(node, "TIMEOUT", config, &TCommuniConfig::SetTimeout);
    ReadIntegerElement(node, "COMMUNTYPE", config, &TCommuniConfig::SetCommunType);
    ReadIntegerElement(node, "COMPRESSTYPE", config, &TCommuniConfig::SetCompressType);
    ReadTextElement(node, "COMPRESSCOMPONENT", config, &TCommuniConfig::SetCompressComponent);
    ReadIntegerElement(node, "CRYPTTYPE", config, &TCommuniConfig::SetCryptType);
    ReadTextElement(node, "CRYPTCOMPONENT", config, &TCommuniConfig::SetCryptComponent);
    ReadIntegerElement(node, "SSLENABLE", config, &TCommuniConfig::SetSSLEnable);
    ReadTextElement(node, "SSLMETHOD", config, &TCommuniConfig::SetSSLMethod);
    ReadIntegerElement(node, "SSLVERIFYPEER", config, &TCommuniConfig::SetSSLVerifyPeer);
    ReadIntegerElement(node, "SSLFAILIFNOPEERCERT", config, &TCommuniConfig::SetSSLFailIfNoPeerCert);
    ReadIntegerElement(node, "SSLVERIFYCLIENTONCE", config, &TCommuniConfig::SetSSLVerifyClientOnce);
    ReadIntegerElement(node, "SSLCERTDEPTH", config, &TCommuniConfig::SetSSLCertDepth);
}

// The messages are UTF-8; the path, in the system's encoding, is converted
// so that the message is UTF-8 throughout.
std::string FileMessage(const std::string& path, const char* tail) {
    return "网络配置文件[" + SystemToUtf8(path) + tail;
}

}  // namespace

bool ParseCommuniConfig(TDataVO& request, const TXmlNode& node, std::string& message, TConfigLoadError* error) {
    const std::unique_ptr<TXmlNode> nameElement = node.FindChild("NAME");
    if (!nameElement) {
        message = kFormatMessage;
        if (error) *error = TConfigLoadError::Malformed;
        return false;
    }
    // Deliberately outside the capture below: a NAME without a value is not
    // turned into the format message but raised to the loader's caller.
    std::string name = ReadValue(*nameElement, "NAME");

    auto config = std::make_unique<TCommuniConfigImpl>();
    config->SetName(std::move(name));
    try {
        FillConfig(*config, node);
    } catch (const ETooManyServers&) {
        message = kFormatMessage;
        if (error) *error = TConfigLoadError::TooManyServers;
        return false;
    } catch (const std::bad_alloc&) {
        throw;  // no fault of the file
    } catch (...) {
        message = kFormatMessage;
        if (error) *error = TConfigLoadError::Malformed;
        return false;  // the partly built configuration and its servers go with `config`
    }
    request.SetObject(kCommuniConfigKey, std::unique_ptr<TObject>(std::move(config)));
    return true;
}

bool LoadCommuniConfig(TDataVO& request, std::string& message, TConfigLoadFailure* failure) {
    const std::string path = GetAppPath() + kCommuniConfigFileName;
    const auto note = [&](TConfigLoadError error) {
        if (failure) *failure = TConfigLoadFailure{error, path, std::string(), false};
    };
    if (!FileExists(path)) {
        message = FileMessage(path, "]不存在,请检查配置!");
        note(TConfigLoadError::Missing);
        return false;
    }

    // Declared before every node so that it is released last, on every path.
    std::unique_ptr<IXmlDocument> document;
    try {
        document = CreateXmlDocument();
        document->LoadFromFile(path);
    } catch (const std::bad_alloc&) {
        throw;  // no fault of the file
    } catch (const EXmlFileUnreadable& e) {
        // The same message; the report says why the system would not read it.
        message = FileMessage(path, "]加载失败,请检查!");
        note(TConfigLoadError::NotLoadable);
        if (failure) {
            failure->Reason = e.Reason();
            failure->OutOfDescriptors = e.OutOfDescriptors();
        }
        return false;
    } catch (...) {
        message = FileMessage(path, "]加载失败,请检查!");
        note(TConfigLoadError::NotLoadable);
        return false;
    }

    const std::unique_ptr<TXmlNode> communications = document->DocumentElement()->FindChild("COMMUNICATIONS");
    if (!communications) return true;

    const std::int32_t count = communications->ChildCount();
    for (std::int32_t i = 0; i < count; ++i) {
        TConfigLoadError error = TConfigLoadError::Malformed;
        bool parsed = false;
        try {
            parsed = ParseCommuniConfig(request, *communications->ChildAt(i), message, &error);
        } catch (const EXmlError&) {
            note(TConfigLoadError::Malformed);  // a NAME without a value: raised on to the caller
            throw;
        } catch (const ECommuniConfigFormat&) {
            note(TConfigLoadError::Malformed);
            throw;
        }
        if (!parsed) {
            message = FileMessage(path, "]") + message;
            note(error);
            return false;
        }
    }
    return true;
}

}  // namespace upcheck
