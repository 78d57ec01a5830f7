// Fuzz target: the communication configuration loader. The input is the whole
// file MainCommunication.ncc; it is written into one temporary application
// folder (made once, removed at exit) and loaded through LoadCommuniConfig with
// a host whose GetAppPath names that folder.
//
// A NAME element without a value raises EXmlError or ECommuniConfigFormat to
// the caller by design; any other exception escaping the loader is a fault
// and ends the run.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzCheck.h"
#include "config/f_CommunicationConfig.h"
#include "config/f_LoadCommuniConfig.h"
#include "host/f_FrameKit.h"
#include "platform/f_XmlReader.h"
#include "support/f_DataVO.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

namespace {

class TFuzzHost final : public IHostServices {
public:
    explicit TFuzzHost(std::string appPath) : FAppPath(std::move(appPath)) {}
    std::string GetAppPath() override { return FAppPath; }
    std::string GetUserConfigParam(const std::string&, const std::string&, const std::string& defaultValue) override {
        return defaultValue;
    }
    std::string GetCol(const std::string& text, std::int32_t index, char separator) override {
        return SplitColumn(text, index, separator);
    }

private:
    std::string FAppPath;
};

// The application folder of this process, removed when the process ends.
class TAppFolder {
public:
    TAppFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "upcheck-fuzz-config-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        FPath = pattern + "/";
    }
    ~TAppFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TAppFolder folder;
    static TFuzzHost host(folder.Path());
    static const std::string file = folder.Path() + kCommuniConfigFileName;

    WriteFile(file, data, size);
    ScopedHostServices scoped(host);

    TDataVO request;
    std::string message = "untouched";
    bool loaded = false;
    try {
        loaded = LoadCommuniConfig(request, message);
    } catch (const EXmlError&) {
        return 0;  // a NAME that holds no single text
    } catch (const ECommuniConfigFormat&) {
        return 0;  // a NAME present with the empty text
    }

    if (loaded) {
        Check(message == "untouched", "a successful load changed the message");
    } else {
        Check(message.rfind("网络配置文件[" + file + "]", 0) == 0, "failure message does not quote the file");
    }
    // Whatever was stored is a whole configuration: walk every value.
    if (TObject* stored = request.GetObject(kCommuniConfigKey, nullptr)) {
        auto* config = dynamic_cast<TCommuniConfig*>(stored);
        Check(config != nullptr, "the stored object is not a configuration");
        Check(!config->GetName().empty(), "a configuration without a name was stored");
        std::size_t total = config->GetDescribe().size() + config->GetSSLMethod().size();
        for (std::int32_t i = 0; i < config->GetServerCount(); ++i) {
            const TCommuniServer& server = config->GetServer(i);
            total += server.Address.size() + server.Action.size();
        }
        Check(total <= 2 * size + 16, "stored texts are longer than the file");
    }
    return 0;
}
