// One communication configuration: how the suite reaches one of its network
// services (servers, time-out, communication, compression, encryption and SSL
// settings). Only the servers and the time-out are used by this library; the
// other values are held and offered through their accessors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/f_DataVO.h"
#include "support/f_Object.h"
#include "support/f_Variant.h"

namespace upcheck {

// One configured server. A new record has empty texts and port 0.
struct TCommuniServer {
    std::string Address;    // host name or IP address (file element SERVERIP)
    std::int32_t Port = 0;  // TCP port (file element PORT)
    std::string Action;     // path on the server (file element SERVERACTION)
};

// The server list, in the order of adding; it owns its records.
using TArrayCommuniSever = std::vector<std::unique_ptr<TCommuniServer>>;

// Every user of a configuration holds it through this class. It declares the
// data and the operations; TCommuniConfigImpl gives them their code. Values are
// stored unchanged: no operation checks a range, a length or a format.
class TCommuniConfig : public TObject {
public:
    virtual std::string GetName() const = 0;
    virtual void SetName(std::string value) = 0;
    virtual std::string GetDescribe() const = 0;
    virtual void SetDescribe(std::string value) = 0;
    virtual std::int32_t GetServerType() const = 0;
    virtual void SetServerType(std::int32_t value) = 0;
    virtual std::int32_t GetTimeout() const = 0;
    virtual void SetTimeout(std::int32_t value) = 0;
    virtual std::int32_t GetCommunType() const = 0;
    virtual void SetCommunType(std::int32_t value) = 0;
    virtual std::int32_t GetCompressType() const = 0;
    virtual void SetCompressType(std::int32_t value) = 0;
    virtual std::string GetCompressComponent() const = 0;
    virtual void SetCompressComponent(std::string value) = 0;
    virtual std::int32_t GetCryptType() const = 0;
    virtual void SetCryptType(std::int32_t value) = 0;
    virtual std::string GetCryptComponent() const = 0;
    virtual void SetCryptComponent(std::string value) = 0;
    virtual std::int32_t GetSSLEnable() const = 0;
    virtual void SetSSLEnable(std::int32_t value) = 0;
    virtual std::string GetSSLMethod() const = 0;
    virtual void SetSSLMethod(std::string value) = 0;
    virtual std::int32_t GetSSLVerifyPeer() const = 0;
    virtual void SetSSLVerifyPeer(std::int32_t value) = 0;
    virtual std::int32_t GetSSLFailIfNoPeerCert() const = 0;
    virtual void SetSSLFailIfNoPeerCert(std::int32_t value) = 0;
    virtual std::int32_t GetSSLVerifyClientOnce() const = 0;
    virtual void SetSSLVerifyClientOnce(std::int32_t value) = 0;
    virtual std::int32_t GetSSLCertDepth() const = 0;
    virtual void SetSSLCertDepth(std::int32_t value) = 0;
    virtual std::int32_t GetServerCount() const = 0;
    // The record at `index` (from 0), itself and not a copy; it stays owned by
    // the configuration. Raises std::out_of_range outside 0..GetServerCount()-1.
    virtual TCommuniServer& GetServer(std::int32_t index) const = 0;
    // Appends the record; the configuration owns it from now on. A null
    // record raises std::invalid_argument (the list holds only real records).
    virtual void AddServer(std::unique_ptr<TCommuniServer> server) = 0;
    // The extension value stored under `name` (letter case ignored); the
    // number 0 when there is none.
    virtual TVariant GetExtValue(const std::string& name) const = 0;
    // Stores a copy of `value` under `name`, replacing one of the same name.
    virtual void SetExtValue(const std::string& name, TVariant value) = 0;

protected:
    std::string FName;
    std::string FDescribe;
    std::int32_t FServerType = 0;
    std::int32_t FTimeout = 0;
    std::int32_t FCommunType = 0;
    std::int32_t FCompressType = 0;
    std::string FCompressComponent;
    std::int32_t FCryptType = 0;
    std::string FCryptComponent;
    std::int32_t FSSLEnable = 0;
    std::string FSSLMethod;
    std::int32_t FSSLVerifyPeer = 0;
    std::int32_t FSSLFailIfNoPeerCert = 0;
    std::int32_t FSSLVerifyClientOnce = 0;
    std::int32_t FSSLCertDepth = 0;
    TArrayCommuniSever FServers;
    std::unique_ptr<TDataVO> FExtValues;
};

class TCommuniConfigImpl : public TCommuniConfig {
public:
    // Every text empty, every integer 0, no servers, an empty extension-value
    // object.
    TCommuniConfigImpl();
    // Releases the server records from first to last, empties the list and
    // frees the extension values; a failure in any of these is swallowed.
    ~TCommuniConfigImpl() override;
    TCommuniConfigImpl(const TCommuniConfigImpl&) = delete;
    TCommuniConfigImpl& operator=(const TCommuniConfigImpl&) = delete;

    std::string GetName() const override;
    void SetName(std::string value) override;
    std::string GetDescribe() const override;
    void SetDescribe(std::string value) override;
    std::int32_t GetServerType() const override;
    void SetServerType(std::int32_t value) override;
    std::int32_t GetTimeout() const override;
    void SetTimeout(std::int32_t value) override;
    std::int32_t GetCommunType() const override;
    void SetCommunType(std::int32_t value) override;
    std::int32_t GetCompressType() const override;
    void SetCompressType(std::int32_t value) override;
    std::string GetCompressComponent() const override;
    void SetCompressComponent(std::string value) override;
    std::int32_t GetCryptType() const override;
    void SetCryptType(std::int32_t value) override;
    std::string GetCryptComponent() const override;
    void SetCryptComponent(std::string value) override;
    std::int32_t GetSSLEnable() const override;
    void SetSSLEnable(std::int32_t value) override;
    std::string GetSSLMethod() const override;
    void SetSSLMethod(std::string value) override;
    std::int32_t GetSSLVerifyPeer() const override;
    void SetSSLVerifyPeer(std::int32_t value) override;
    std::int32_t GetSSLFailIfNoPeerCert() const override;
    void SetSSLFailIfNoPeerCert(std::int32_t value) override;
    std::int32_t GetSSLVerifyClientOnce() const override;
    void SetSSLVerifyClientOnce(std::int32_t value) override;
    std::int32_t GetSSLCertDepth() const override;
    void SetSSLCertDepth(std::int32_t value) override;
    std::int32_t GetServerCount() const override;
    TCommuniServer& GetServer(std::int32_t index) const override;
    void AddServer(std::unique_ptr<TCommuniServer> server) override;
    TVariant GetExtValue(const std::string& name) const override;
    void SetExtValue(const std::string& name, TVariant value) override;
};

}  // namespace upcheck
