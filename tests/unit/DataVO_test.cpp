/*
 * Drives a store of named, typed items through its setters, getters and item list, checking how
 * names match, what a getter gives for a missing name or another kind, and when stored objects are
 * freed. The objects are mostly Probes, which append their name to the fixture's log as they die,
 * so the order of the log is the order of freeing. A static count of living Probes backs this up:
 * it is zeroed before each test and must be zero again afterwards, once the test's own stores are
 * gone.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/f_DataVO.h"

using namespace upcheck;

namespace {

// Records its own destruction in a shared log; optionally raises from its
// destructor.
struct Probe : TObject {
    Probe(std::vector<std::string>& log, std::string name, bool throws = false)
        : Log(log), Name(std::move(name)), Throws(throws) {
        ++Alive;
    }
    // Destructors are noexcept by default, so without noexcept(false) the throw below would end
    // the process before a store could catch it. The base destructor must permit throwing too, or
    // this override would not compile.
    ~Probe() noexcept(false) override {
        // Counting and logging come before the throw, so a Probe that raises is still recorded as
        // freed.
        --Alive;
        Log.push_back(Name);
        if (Throws) throw std::runtime_error("destructor failure");
    }
    std::vector<std::string>& Log;
    std::string Name;
    bool Throws;
    static int Alive;
};
int Probe::Alive = 0;

class DataVOTest : public ::testing::Test {
protected:
    void SetUp() override { Probe::Alive = 0; }
    void TearDown() override { EXPECT_EQ(Probe::Alive, 0); }
    std::vector<std::string> log;
};

std::vector<std::string> Names(const TDataVO& vo) {
    std::vector<std::string> out;
    for (const auto& item : vo.Items()) out.push_back(item->ItemName);
    return out;
}

}  // namespace

TEST_F(DataVOTest, NamesFoldOnlyAsciiLettersAndKeepFirstSpellingAndPosition) {
    TDataVO vo;
    vo.SetInteger("Timeout", 10000);
    EXPECT_EQ(vo.GetInteger("TIMEOUT", 0), 10000);
    vo.SetString("b", "x");
    vo.SetString("c", "y");
    // Overwrites the item made as "Timeout": three names remain, not four, and the old spelling
    // stays in first place.
    vo.SetInteger("TIMEOUT", 5);
    EXPECT_EQ(Names(vo), (std::vector<std::string>{"Timeout", "b", "c"}));
    EXPECT_EQ(vo.GetInteger("timeout", 0), 5);

    // Full-width A (U+FF21) and a (U+FF41) are different names.
    vo.SetString("\xEF\xBC\xA1", "upper");
    EXPECT_EQ(vo.GetString("\xEF\xBD\x81", "dflt"), "dflt");
    EXPECT_EQ(vo.GetString("\xEF\xBC\xA1", ""), "upper");

    // The empty text is a valid name.
    vo.SetString("", "empty-name");
    EXPECT_EQ(vo.GetString("", "d"), "empty-name");
}

TEST_F(DataVOTest, GettersFollowTheKindTable) {
    TDataVO vo;
    vo.SetInteger("int", 42);
    vo.SetString("str", "");
    vo.SetString("text", "hello");
    vo.SetObject("obj", nullptr);
    vo.SetVariant("var", TVariant{std::string("v")});

    EXPECT_EQ(vo.GetString("missing", "dflt"), "dflt");
    EXPECT_EQ(vo.GetString("int", "dflt"), "");   // another kind: empty, not the default
    EXPECT_EQ(vo.GetString("str", "dflt"), "");
    EXPECT_EQ(vo.GetString("text", "dflt"), "hello");

    EXPECT_EQ(vo.GetInteger("missing", -7), -7);
    EXPECT_EQ(vo.GetInteger("int", -7), 42);
    EXPECT_EQ(vo.GetInteger("text", -7), 0);  // kinds 0 and 6 read as 0

    // Lives on the stack and serves only as a default; storing it would make the store delete it.
    Probe marker(log, "marker");
    EXPECT_EQ(vo.GetObject("missing", &marker), &marker);
    EXPECT_EQ(vo.GetObject("obj", &marker), nullptr);  // stored empty reference, not the default
    EXPECT_EQ(vo.GetObject("text", &marker), nullptr);

    EXPECT_EQ(vo.GetVariant("missing"), TVariant{std::int64_t{0}});
    EXPECT_TRUE(VarIsEmpty(vo.GetVariant("text")));
    EXPECT_EQ(vo.GetVariant("var"), TVariant{std::string("v")});
    vo.SetInteger("neg", -1);
    EXPECT_EQ(vo.GetInteger("neg", 0), -1);
}

TEST_F(DataVOTest, ObjectOwnershipOnReplacement) {
    TDataVO vo;
    auto* first = new Probe(log, "first");
    vo.SetObject("o", first);
    // Freeing the old object without comparing pointers first would leave the item dangling here.
    vo.SetObject("O", first);  // the very same object: stays alive
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(vo.GetObject("o", nullptr), first);

    vo.SetObject("o", new Probe(log, "second"));  // a different object frees the first at once
    EXPECT_EQ(log, std::vector<std::string>{"first"});

    vo.SetString("o", "text");  // a text frees the object
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
    vo.SetInteger("o", 1);
    EXPECT_EQ(vo.GetString("o", "d"), "");
    EXPECT_EQ(Probe::Alive, 0);
}

// Reverse order of storing: z, thrower, then nested, which frees n2 before n1, then a. The text
// item logs nothing. Neither throw may keep the objects after it from being freed.
TEST_F(DataVOTest, DestructionFreesNestedObjectsLastStoredFirstAndSurvivesThrowingDestructors) {
    {
        auto vo = std::make_unique<TDataVO>();
        vo->SetObject("a", new Probe(log, "a"));
        auto* nested = new TDataVO;
        nested->SetObject("n1", new Probe(log, "n1"));
        nested->SetObject("n2", new Probe(log, "n2", /*throws=*/true));
        vo->SetObject("nested", nested);
        vo->SetObject("thrower", new Probe(log, "thrower", /*throws=*/true));
        vo->SetObject("z", new Probe(log, "z"));
        vo->SetString("s", "text");
    }
    EXPECT_EQ(log, (std::vector<std::string>{"z", "thrower", "n2", "n1", "a"}));
}

TEST_F(DataVOTest, ThrowingDestructorOnReplacementIsSwallowed) {
    TDataVO vo;
    vo.SetObject("x", new Probe(log, "x", /*throws=*/true));
    EXPECT_NO_THROW(vo.SetObject("x", new Probe(log, "y")));
    EXPECT_EQ(log, std::vector<std::string>{"x"});
    EXPECT_EQ(vo.Items().size(), 1u);
}

TEST_F(DataVOTest, LongNamesAreCutAndThenNeverFoundByTheirFullText) {
    TDataVO vo;
    const std::string longName(300, 'k');
    vo.SetString(longName, "1");
    vo.SetString(longName, "2");
    ASSERT_EQ(vo.Items().size(), 2u);
    EXPECT_EQ(vo.Items()[0]->ItemName, std::string(255, 'k'));
    // Only the stored name is cut to 255 bytes, not the one searched for, so the second SetString
    // found no match and added another item.
    EXPECT_EQ(vo.FindItem(longName), nullptr);
    EXPECT_EQ(vo.GetString(std::string(255, 'K'), "d"), "1");  // the first of the cut names
}
