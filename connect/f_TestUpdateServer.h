// The connectivity test: request assembly, server choice and the final probe.
#pragma once

#include <string>

#include "connect/f_ServerInfo.h"
#include "support/f_Object.h"

namespace upcheck {

class TDataVO;
class ITestObserver;

// A server record that a caller stores under "ServerInfo" of a request to
// have exactly that server probed. The request owns it like any object.
struct TServerInfoObject : TObject {
    TServerInfo Info;
};

// One probe as the request describes it; leaves its message under
// "ResultMsgStr" of the request.
bool TestServerConnect(TDataVO& request, ITestObserver* observer = nullptr);

// The whole test; on failure `message` holds the reason.
bool DoTestUpdateServer(std::string& message, ITestObserver* observer = nullptr);

}  // namespace upcheck
