// The communication configuration object: defaults, accessors, the server
// list and its ownership, extension values.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "config/f_CommunicationConfig.h"
#include "support/f_DataVO.h"

using namespace upcheck;

namespace {

// These checks fail the build, not a test run: callers can only hold a configuration through a
// derived class, and it must be storable wherever a TObject is expected.
static_assert(std::is_abstract_v<TCommuniConfig>);
static_assert(std::is_base_of_v<TObject, TCommuniConfig>);
// Owners delete through a base pointer, as the ownership test below does, so without a virtual
// destructor the derived part with its servers and texts would not be destroyed properly.
static_assert(std::has_virtual_destructor_v<TCommuniConfig>);

// One row per integer property, holding pointers to the interface's members. Calling through them
// still dispatches virtually, so the same row works on a TCommuniConfigImpl and on a
// TCommuniConfig reference to it.
struct IntAccessor {
    const char* Name;
    std::int32_t (TCommuniConfig::*Get)() const;
    void (TCommuniConfig::*Set)(std::int32_t);
};

// The setter takes its text by value, so a test may pass a temporary such as t + "3" without
// keeping it alive.
struct TextAccessor {
    const char* Name;
    std::string (TCommuniConfig::*Get)() const;
    void (TCommuniConfig::*Set)(std::string);
};

// Both the defaults test and the round-trip test walk this table, so a new integer property is
// covered by both once it has a row here. The label is used only in failure output.
const IntAccessor kIntAccessors[] = {
    {"ServerType", &TCommuniConfig::GetServerType, &TCommuniConfig::SetServerType},
    {"Timeout", &TCommuniConfig::GetTimeout, &TCommuniConfig::SetTimeout},
    {"CommunType", &TCommuniConfig::GetCommunType, &TCommuniConfig::SetCommunType},
    {"CompressType", &TCommuniConfig::GetCompressType, &TCommuniConfig::SetCompressType},
    {"CryptType", &TCommuniConfig::GetCryptType, &TCommuniConfig::SetCryptType},
    {"SSLEnable", &TCommuniConfig::GetSSLEnable, &TCommuniConfig::SetSSLEnable},
    {"SSLVerifyPeer", &TCommuniConfig::GetSSLVerifyPeer, &TCommuniConfig::SetSSLVerifyPeer},
    {"SSLFailIfNoPeerCert", &TCommuniConfig::GetSSLFailIfNoPeerCert, &TCommuniConfig::SetSSLFailIfNoPeerCert},
    {"SSLVerifyClientOnce", &TCommuniConfig::GetSSLVerifyClientOnce, &TCommuniConfig::SetSSLVerifyClientOnce},
    {"SSLCertDepth", &TCommuniConfig::GetSSLCertDepth, &TCommuniConfig::SetSSLCertDepth},
};

// The Name row has to stay first: the round-trip test writes through row 0 and then reads the
// result back with GetName().
const TextAccessor kTextAccessors[] = {
    {"Name", &TCommuniConfig::GetName, &TCommuniConfig::SetName},
    {"Describe", &TCommuniConfig::GetDescribe, &TCommuniConfig::SetDescribe},
    {"CompressComponent", &TCommuniConfig::GetCompressComponent, &TCommuniConfig::SetCompressComponent},
    {"CryptComponent", &TCommuniConfig::GetCryptComponent, &TCommuniConfig::SetCryptComponent},
    {"SSLMethod", &TCommuniConfig::GetSSLMethod, &TCommuniConfig::SetSSLMethod},
};

// Gives the caller sole ownership of a filled record, which is the form AddServer() takes over.
std::unique_ptr<TCommuniServer> Server(std::string address, std::int32_t port, std::string action) {
    auto s = std::make_unique<TCommuniServer>();
    s->Address = std::move(address);
    s->Port = port;
    s->Action = std::move(action);
    return s;
}

TEST(CommuniConfigTest, NewConfigurationHasEmptyTextsZeroIntegersNoServers) {
    TCommuniConfigImpl config;
    for (const auto& a : kTextAccessors) EXPECT_EQ((config.*a.Get)(), "") << a.Name;
    for (const auto& a : kIntAccessors) EXPECT_EQ((config.*a.Get)(), 0) << a.Name;
    EXPECT_EQ(config.GetServerCount(), 0);
    // A record made on its own must be empty too, since the loader tests expect a server without
    // PORT to show port 0.
    const TCommuniServer fresh;
    EXPECT_EQ(fresh.Address, "");
    EXPECT_EQ(fresh.Port, 0);
    EXPECT_EQ(fresh.Action, "");
}

TEST(CommuniConfigTest, EveryValueIsStoredUnchangedAndIndependently) {
    const std::int32_t ints[] = {INT32_MIN, -1, 0, 7, INT32_MAX};
    const std::string texts[] = {"", " padded ", "中文", std::string(1000, 'x'), std::string("a\0b", 3)};
    // The index is mixed in with XOR because it cannot overflow, even at INT32_MAX. For v = 7 the
    // first three properties get 7, 6 and 5, so a setter writing into a neighbour's field shows
    // up.
    for (std::int32_t v : ints) {
        TCommuniConfigImpl config;
        // Access goes through the interface, as it does for code that only knows TCommuniConfig.
        TCommuniConfig& base = config;
        // Each value gets its own number (v with its index mixed in) so that
        // crossed fields show up.
        for (std::size_t i = 0; i < std::size(kIntAccessors); ++i) {
            (base.*kIntAccessors[i].Set)(v ^ static_cast<std::int32_t>(i));
        }
        // Reading starts only after all the setters have run; checking each value right after its
        // own setter would not notice a later setter overwriting it.
        for (std::size_t i = 0; i < std::size(kIntAccessors); ++i) {
            EXPECT_EQ((base.*kIntAccessors[i].Get)(), v ^ static_cast<std::int32_t>(i)) << kIntAccessors[i].Name;
        }
    }
    for (const std::string& t : texts) {
        TCommuniConfigImpl config;
        TCommuniConfig& base = config;
        // The appended index keeps the five texts distinct. The text with an embedded NUL also has
        // to keep its full length, which a detour through a C string would cut to "a".
        for (std::size_t i = 0; i < std::size(kTextAccessors); ++i) (base.*kTextAccessors[i].Set)(t + std::to_string(i));
        for (std::size_t i = 0; i < std::size(kTextAccessors); ++i) {
            EXPECT_EQ((base.*kTextAccessors[i].Get)(), t + std::to_string(i)) << kTextAccessors[i].Name;
        }
        (base.*kTextAccessors[0].Set)(t);
        // With the suffix, none of the texts above was stored bare, so this last step covers the
        // truly empty text and the exact original bytes.
        EXPECT_EQ(base.GetName(), t);
    }
}

TEST(CommuniConfigTest, ServersComeBackInOrderAsTheStoredRecords) {
    TCommuniConfigImpl config;
    auto first = Server("a.example", 80, "up");
    // The address is taken before the move, because afterwards the unique_ptr is null and the
    // record belongs to the configuration.
    TCommuniServer* firstRecord = first.get();
    config.AddServer(std::move(first));
    config.AddServer(Server("10.0.0.2", -1, ""));
    config.AddServer(Server("", 0, "/x"));
    ASSERT_EQ(config.GetServerCount(), 3);
    EXPECT_EQ(&config.GetServer(0), firstRecord);  // the record itself, not a copy
    EXPECT_EQ(config.GetServer(1).Address, "10.0.0.2");
    EXPECT_EQ(config.GetServer(1).Port, -1);
    EXPECT_EQ(config.GetServer(config.GetServerCount() - 1).Action, "/x");
    // GetServer() hands out a reference into the list, so a change made through it is visible to
    // the next caller.
    config.GetServer(0).Port = 443;
    EXPECT_EQ(config.GetServer(0).Port, 443);
}

TEST(CommuniConfigTest, GetServerOutsideTheListRaises) {
    TCommuniConfigImpl config;
    EXPECT_THROW(config.GetServer(0), std::out_of_range);
    config.AddServer(Server("h", 1, "a"));
    // With one server only index 0 is valid. Index 1 catches an off-by-one bound, and the negative
    // values catch a check that looks only at the upper end.
    for (std::int32_t index : {-1, 1, 2, INT32_MAX, INT32_MIN}) {
        EXPECT_THROW(config.GetServer(index), std::out_of_range) << index;
    }
    EXPECT_NO_THROW(config.GetServer(0));
}

TEST(CommuniConfigTest, AddServerRefusesAMissingRecord) {
    TCommuniConfigImpl config;
    EXPECT_THROW(config.AddServer(nullptr), std::invalid_argument);
    // The refusal must come before the list grows, or a null entry would be counted and later
    // dereferenced by GetServer().
    EXPECT_EQ(config.GetServerCount(), 0);
}

TEST(CommuniConfigTest, ExtensionValuesIgnoreLetterCaseAndDefaultToNumberZero) {
    TCommuniConfigImpl config;
    // An unknown name gives the integer 0, not an empty variant, so a caller cannot tell a name
    // that was not set from one set to 0.
    EXPECT_EQ(config.GetExtValue("never"), TVariant{std::int64_t{0}});
    config.SetExtValue("RetryCount", TVariant{std::int64_t{3}});
    config.SetExtValue("Label", TVariant{std::string("x")});
    EXPECT_EQ(config.GetExtValue("retrycount"), TVariant{std::int64_t{3}});
    EXPECT_EQ(config.GetExtValue("LABEL"), TVariant{std::string("x")});
    // Another spelling of the name replaces the earlier entry, and the type may change with it,
    // here from integer 3 to 2.5.
    config.SetExtValue("RETRYCOUNT", TVariant{2.5});
    EXPECT_EQ(config.GetExtValue("RetryCount"), TVariant{2.5});
    config.SetExtValue("empty", TVariant{});
    // An explicitly stored empty variant comes back empty; the default of 0 applies only to names
    // that were not set.
    EXPECT_TRUE(VarIsEmpty(config.GetExtValue("Empty")));
}

// The value object frees a stored configuration through the root class; with
// the sanitizer build a record or extension value left behind is a leak, and
// a non-virtual destructor a type mismatch.
TEST(CommuniConfigTest, OwnerFreesConfigurationWithServersAndExtensionValues) {
    {
        TDataVO request;
        auto config = std::make_unique<TCommuniConfigImpl>();
        // Texts of 64 characters exceed the usual in-place buffer of std::string, so each record
        // owns heap memory that a leak checker can report.
        for (int i = 0; i < 100; ++i) config->AddServer(Server("host" + std::to_string(i), i, std::string(64, 'p')));
        config->SetExtValue("big", TVariant{std::string(4096, 'v')});
        request.SetObject("communiConfig", std::unique_ptr<TObject>(std::move(config)));

        // Replacing it frees the first one at once.
        auto second = std::make_unique<TCommuniConfigImpl>();
        second->SetName("second");
        second->AddServer(Server("h", 1, "a"));
        request.SetObject("communiConfig", std::unique_ptr<TObject>(std::move(second)));
        // The value object returns the root type, so the interface has to be recovered with
        // dynamic_cast; the second argument is the result for an absent name.
        auto* held = dynamic_cast<TCommuniConfig*>(request.GetObject("communiConfig", nullptr));
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->GetName(), "second");
        EXPECT_EQ(held->GetServerCount(), 1);
    }
    std::unique_ptr<TObject> asRoot = std::make_unique<TCommuniConfigImpl>();
    // The cast can be static because the object was created as a TCommuniConfigImpl on the line
    // before.
    static_cast<TCommuniConfig&>(*asRoot).AddServer(Server("x", 2, "y"));
    EXPECT_NO_THROW(asRoot.reset());
}

}  // namespace
