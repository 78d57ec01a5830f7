/*
 * Holds one communication configuration in memory: plain settings, an ordered list of owned server
 * records and a set of named extension values. The fields live in the abstract base
 * TCommuniConfig, and the code here works on them directly. Settings pass through unchanged, and
 * only the server operations check their arguments. AddServer keeps null records out, which is
 * what lets GetServer dereference any slot within range.
 */
#include "config/f_CommunicationConfig.h"

#include <stdexcept>
#include <utility>

namespace upcheck {

// The extension object must exist from the start, because GetExtValue and SetExtValue dereference
// it without a check.
TCommuniConfigImpl::TCommuniConfigImpl() { FExtValues = std::make_unique<TDataVO>(); }

// Each step has its own try block, so a failure in one does not skip the next and no exception
// leaves the destructor.
TCommuniConfigImpl::~TCommuniConfigImpl() {
    try {
        // Resetting one by one fixes the release order as first to last; the slots stay in the
        // list as null pointers until the clear below.
        for (auto& server : FServers) server.reset();
    } catch (...) {
    }
    try {
        FServers.clear();
    } catch (...) {
    }
    try {
        FExtValues.reset();
    } catch (...) {
    }
}

// Throughout these accessors, text getters return a copy, so changing the result does not touch
// the configuration. Text setters take their argument by value and move it in, which spares a
// second copy when the caller passes a temporary.
std::string TCommuniConfigImpl::GetName() const { return FName; }
void TCommuniConfigImpl::SetName(std::string value) { FName = std::move(value); }
std::string TCommuniConfigImpl::GetDescribe() const { return FDescribe; }
void TCommuniConfigImpl::SetDescribe(std::string value) { FDescribe = std::move(value); }
std::int32_t TCommuniConfigImpl::GetServerType() const { return FServerType; }
void TCommuniConfigImpl::SetServerType(std::int32_t value) { FServerType = value; }
std::int32_t TCommuniConfigImpl::GetTimeout() const { return FTimeout; }
void TCommuniConfigImpl::SetTimeout(std::int32_t value) { FTimeout = value; }
std::int32_t TCommuniConfigImpl::GetCommunType() const { return FCommunType; }
void TCommuniConfigImpl::SetCommunType(std::int32_t value) { FCommunType = value; }
std::int32_t TCommuniConfigImpl::GetCompressType() const { return FCompressType; }
void TCommuniConfigImpl::SetCompressType(std::int32_t value) { FCompressType = value; }
std::string TCommuniConfigImpl::GetCompressComponent() const { return FCompressComponent; }
void TCommuniConfigImpl::SetCompressComponent(std::string value) { FCompressComponent = std::move(value); }
std::int32_t TCommuniConfigImpl::GetCryptType() const { return FCryptType; }
void TCommuniConfigImpl::SetCryptType(std::int32_t value) { FCryptType = value; }
std::string TCommuniConfigImpl::GetCryptComponent() const { return FCryptComponent; }
void TCommuniConfigImpl::SetCryptComponent(std::string value) { FCryptComponent = std::move(value); }
std::int32_t TCommuniConfigImpl::GetSSLEnable() const { return FSSLEnable; }
void TCommuniConfigImpl::SetSSLEnable(std::int32_t value) { FSSLEnable = value; }
std::string TCommuniConfigImpl::GetSSLMethod() const { return FSSLMethod; }
void TCommuniConfigImpl::SetSSLMethod(std::string value) { FSSLMethod = std::move(value); }
std::int32_t TCommuniConfigImpl::GetSSLVerifyPeer() const { return FSSLVerifyPeer; }
void TCommuniConfigImpl::SetSSLVerifyPeer(std::int32_t value) { FSSLVerifyPeer = value; }
std::int32_t TCommuniConfigImpl::GetSSLFailIfNoPeerCert() const { return FSSLFailIfNoPeerCert; }
void TCommuniConfigImpl::SetSSLFailIfNoPeerCert(std::int32_t value) { FSSLFailIfNoPeerCert = value; }
std::int32_t TCommuniConfigImpl::GetSSLVerifyClientOnce() const { return FSSLVerifyClientOnce; }
void TCommuniConfigImpl::SetSSLVerifyClientOnce(std::int32_t value) { FSSLVerifyClientOnce = value; }
std::int32_t TCommuniConfigImpl::GetSSLCertDepth() const { return FSSLCertDepth; }
void TCommuniConfigImpl::SetSSLCertDepth(std::int32_t value) { FSSLCertDepth = value; }

std::int32_t TCommuniConfigImpl::GetServerCount() const { return static_cast<std::int32_t>(FServers.size()); }

TCommuniServer& TCommuniConfigImpl::GetServer(std::int32_t index) const {
    // The sign is tested before the cast to an unsigned type. With two servers, 0 and 1 pass,
    // while -1 and 2 raise with the index and the list size in the message.
    if (index < 0 || static_cast<std::size_t>(index) >= FServers.size()) {
        throw std::out_of_range("server index " + std::to_string(index) + " outside the list of " +
                                std::to_string(FServers.size()));
    }
    // The method is const, yet the record can be changed through the result, since a const
    // unique_ptr does not make its target const. The reference survives later AddServer calls: a
    // growing vector moves the pointers, not the records. It ends with the configuration.
    return *FServers[static_cast<std::size_t>(index)];
}

void TCommuniConfigImpl::AddServer(std::unique_ptr<TCommuniServer> server) {
    if (!server) throw std::invalid_argument("AddServer: no server record");
    // Appending leaves existing indexes unchanged; the new record gets the previous
    // GetServerCount() as its index. The list does not look for duplicates, so equal records can
    // stand side by side.
    FServers.push_back(std::move(server));
}

TVariant TCommuniConfigImpl::GetExtValue(const std::string& name) const { return FExtValues->GetVariant(name); }

// Changes only the object behind FExtValues; the pointer itself stays the one made in the
// constructor.
void TCommuniConfigImpl::SetExtValue(const std::string& name, TVariant value) {
    FExtValues->SetVariant(name, value);
}

}  // namespace upcheck
