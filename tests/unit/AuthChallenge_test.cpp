/*
 * Checks how the text of Proxy-Authenticate fields becomes a list of challenges, and how one of
 * them is then chosen to be answered. Field lines go through Parse into ParseAuthChallenges, and
 * Describe flattens the result into one line of text, so a table row can state its whole expected
 * outcome as a literal. The choice tests feed the same parsed challenges to ChooseProxyAuth,
 * together with a mode and the set of schemes that can be answered, and DescribeSkipped flattens
 * what was passed over on the way. Inputs for the limits are built from the kMax constants, so
 * they grow with them. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "protocol/f_AuthChallenge.h"

using namespace upcheck;

namespace {

// A challenge list in one line of text, independent of RenderAuthChallenge:
// "Scheme/kind ~token68 name=[value] ..." joined by " | ".
std::string Describe(const TAuthChallengeList& list) {
    std::string out;
    for (const TAuthChallenge& c : list.Challenges) {
        // A challenge always writes at least its "/", so out is empty only before the first one.
        if (!out.empty()) out += " | ";
        // The name as sent and the recognised kind stand side by side, so a row can show both:
        // "bASIC" gives "bASIC/basic", and a name that is not recognised gives "Bearer/other".
        out += c.SchemeName + "/" + AuthSchemeName(c.Scheme);
        if (!c.Token68.empty()) out += " ~" + c.Token68;
        // The brackets keep an empty value apart from a missing parameter (realm="" gives
        // "realm=[]") and make blanks at the ends of a value visible.
        for (const TAuthParam& p : c.Params) out += " " + p.Name + "=[" + p.Value + "]";
    }
    return out;
}

// The views borrow from lines and are gone when this returns. Callers pass temporary vectors and
// read the list afterwards, so the list has to hold its own copies of the text.
TAuthChallengeList Parse(const std::vector<std::string>& lines) {
    std::vector<std::string_view> views(lines.begin(), lines.end());
    return ParseAuthChallenges(views);
}

// Names the input in failure messages. The angle brackets show where one line ends and keep empty
// lines visible: {"", "Basic"} gives "<><Basic>".
std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "<" + l + ">";
    return out;
}

}  // namespace

// A comma separates both parameters and challenges, so what follows it decides: a word with "="
// after it, blanks allowed, is a parameter of the current challenge, and any other word starts a
// new one. In "Digest realm=y ,nonce = "n"" the nonce thus belongs to Digest, while in "type=1,
// Basic realm=..." the word Basic opens the next challenge. Directly after a scheme the rule
// differs: a lone word, with or without "=" padding, is a token68.
TEST(AuthChallenge, WellFormedHeaderLines) {
    const struct {
        std::vector<std::string> lines;
        const char* challenges;
    } cases[] = {
        // What squid sends.
        {{R"(Basic realm="Squid proxy-caching web server")"},
         "Basic/basic realm=[Squid proxy-caching web server]"},
        {{R"(Digest realm="x", nonce="bm9uY2U=", qop="auth,auth-int", algorithm=SHA-256, stale=false)"},
         "Digest/digest realm=[x] nonce=[bm9uY2U=] qop=[auth,auth-int] algorithm=[SHA-256] stale=[false]"},
        {{"NTLM"}, "NTLM/ntlm"},
        {{"Negotiate"}, "Negotiate/negotiate"},
        {{"Negotiate", "NTLM", R"(Digest realm="d", nonce="n", qop="auth")", R"(Basic realm="b")"},
         "Negotiate/negotiate | NTLM/ntlm | Digest/digest realm=[d] nonce=[n] qop=[auth] | Basic/basic realm=[b]"},
        // NTLM's second round and Negotiate with a token: token68 with its padding.
        {{"NTLM TlRMTVNTUAACAAAADAAMADAAAAA1goni"}, "NTLM/ntlm ~TlRMTVNTUAACAAAADAAMADAAAAA1goni"},
        {{"NTLM TlRMTVNTUAACAAAAAAAAAAAAAAA="}, "NTLM/ntlm ~TlRMTVNTUAACAAAAAAAAAAAAAAA="},
        {{"Negotiate oYG3MIG0oAMKAQChCwYJKoZIhvcSAQICooGf/+a=="}, "Negotiate/negotiate ~oYG3MIG0oAMKAQChCwYJKoZIhvcSAQICooGf/+a=="},
        {{"Negotiate abc=, Basic realm=\"b\""}, "Negotiate/negotiate ~abc= | Basic/basic realm=[b]"},
        {{"Negotiate a-b.c_d~e+f/g=  ,NTLM"}, "Negotiate/negotiate ~a-b.c_d~e+f/g= | NTLM/ntlm"},
        // RFC 9110 section 11.6.1 (and RFC 7235 section 4.1).
        {{R"(Newauth realm="apps", type=1, title="Login to \"apps\"", Basic realm="simple")"},
         R"(Newauth/other realm=[apps] type=[1] title=[Login to "apps"] | Basic/basic realm=[simple])"},
        // RFC 7616 section 3.9.1: two lines, SHA-256 first, then MD5.
        {{R"(Digest realm="http-auth@example.org", qop="auth, auth-int", algorithm=SHA-256, nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")",
          R"(Digest realm="http-auth@example.org", qop="auth, auth-int", algorithm=MD5, nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")"},
         "Digest/digest realm=[http-auth@example.org] qop=[auth, auth-int] algorithm=[SHA-256] "
         "nonce=[7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v] opaque=[FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS] | "
         "Digest/digest realm=[http-auth@example.org] qop=[auth, auth-int] algorithm=[MD5] "
         "nonce=[7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v] opaque=[FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS]"},
        // RFC 7617 section 2.1.
        {{R"(Basic realm="foo", charset="UTF-8")"}, "Basic/basic realm=[foo] charset=[UTF-8]"},
        // Names in any case: the scheme is kept as written, parameter names
        // in small letters, values as sent.
        {{R"(bASIC REALM="Mixed Case", Charset=utf-8)"}, "bASIC/basic realm=[Mixed Case] charset=[utf-8]"},
        {{"NEGOTIATE, ntlm, digest Realm=r, NONCE=N"}, "NEGOTIATE/negotiate | ntlm/ntlm | digest/digest realm=[r] nonce=[N]"},
        // Empty list elements and stray blanks.
        {{R"( ,, Basic  realm = "x" ,  , Digest realm=y ,nonce = "n",, )"}, "Basic/basic realm=[x] | Digest/digest realm=[y] nonce=[n]"},
        {{"\tBasic\trealm=\t\"x\"\t,\tNTLM\t"}, "Basic/basic realm=[x] | NTLM/ntlm"},
        {{"", " ", ",", "Basic"}, "Basic/basic"},
        // Quoted strings: escapes, commas and "=" inside, empty, bytes above 0x7F.
        {{R"(Basic realm="a\"b\\c\d")"}, R"(Basic/basic realm=[a"b\cd])"},
        {{R"(Basic realm="a, b=c", Digest realm="x")"}, "Basic/basic realm=[a, b=c] | Digest/digest realm=[x]"},
        {{R"(Basic realm="")"}, "Basic/basic realm=[]"},
        {{"Basic realm=\"caf\xC3\xA9 \t proxy\""}, "Basic/basic realm=[caf\xC3\xA9 \t proxy]"},
        // Token values with every tchar; a scheme this system does not know.
        {{"Custom a=!#$%&'*+-.^_`|~09AZaz"}, "Custom/other a=[!#$%&'*+-.^_`|~09AZaz]"},
        {{R"(Bearer realm="example", error="invalid_token")"}, "Bearer/other realm=[example] error=[invalid_token]"},
        // A bare word after a scheme is a token68 (with "=" after it too); after a
        // comma it is a new scheme.
        {{"Basic realm"}, "Basic/basic ~realm"},
        {{"Basic realm= ,NTLM"}, "Basic/basic ~realm= | NTLM/ntlm"},
        {{R"(Digest realm="x", stale)"}, "Digest/digest realm=[x] | stale/other"},
    };
    for (const auto& c : cases) {
        const TAuthChallengeList list = Parse(c.lines);
        EXPECT_EQ(Describe(list), c.challenges) << Join(c.lines);
        // Empty list elements, blank lines and unknown schemes are legal input and must not raise
        // the count.
        EXPECT_EQ(list.Malformed, 0u) << Join(c.lines);
        // Guards the table itself: a row that grew past a cap would be compared against a
        // shortened list.
        EXPECT_FALSE(list.OverBound()) << Join(c.lines);
    }
}

// Damage stays within one element, and reading resumes after the next comma outside quotes. In
// "Basic realm="x" junk, Digest realm="y"" the realm is given up, yet Basic stays as a challenge
// without parameters and Digest is read. When the scheme itself cannot be read, as in
// "Basic;realm="x", charset="y", ...", the parameters that follow go with it under the same single
// count, and must not attach to an earlier or later challenge.
TEST(AuthChallenge, MalformedPartsAreSkippedAndTheRestKept) {
    const struct {
        std::vector<std::string> lines;
        const char* challenges;
        // Counts the elements given up over the whole row, not the bad characters: "@, ;, NTLM"
        // has two.
        std::size_t malformed;
    } cases[] = {
        {{R"(realm="x")"}, "", 1},                                            // a parameter before any challenge
        {{R"(Digest realm="x")", R"(nonce="y")"}, "Digest/digest realm=[x]", 1},  // each line a list of its own
        {{R"(Basic realm="x)"}, "Basic/basic", 1},                            // a quote left open
        {{R"(Basic realm="x\)"}, "Basic/basic", 1},                           // ... by its last escape
        {{R"(Basic realm="x\)", "NTLM"}, "Basic/basic | NTLM/ntlm", 1},       // the next line is read
        {{"Basic realm=\"a\x01b\", NTLM"}, "Basic/basic | NTLM/ntlm", 1},     // a control character in quotes
        {{"Basic realm=\"a\\\x7F\", NTLM"}, "Basic/basic | NTLM/ntlm", 1},    // ... escaped
        {{"Digest realm=d, nonce=, qop=auth"}, "Digest/digest realm=[d] qop=[auth]", 1},  // no value
        {{"Digest realm=d, nonce= ,NTLM"}, "Digest/digest realm=[d] | NTLM/ntlm", 1},
        {{"Basic realm=, charset=x"}, "Basic/basic ~realm=", 1},  // a token68 (see above) takes no parameters
        {{R"(Basic realm="x" junk, Digest realm="y")"}, "Basic/basic | Digest/digest realm=[y]", 1},
        {{R"(Basic realm=a b, charset=c)"}, "Basic/basic charset=[c]", 1},
        {{R"(Basic;realm="x", charset="y", Digest realm="d")"}, "Digest/digest realm=[d]", 1},  // no challenge
        {{R"(Basic"x", NTLM)"}, "NTLM/ntlm", 1},
        {{R"(NTLM abc=, realm="x")"}, "NTLM/ntlm ~abc=", 1},                   // token68 takes no parameters
        {{R"(Basic realm="a", REALM="b")"}, "Basic/basic realm=[a]", 1},       // a name twice: the first counts
        {{"Negotiate abc def"}, "Negotiate/negotiate", 1},
        {{"Negotiate abc==x, NTLM"}, "Negotiate/negotiate | NTLM/ntlm", 1},
        {{R"(Basic "x")"}, "Basic/basic", 1},
        {{R"("quoted", Basic realm="a,b")"}, "Basic/basic realm=[a,b]", 1},
        {{R"("open, Basic realm="a")"}, "", 1},  // an element in quotes runs to its closing quote
        {{"=x, Basic"}, "Basic/basic", 1},
        {{"Basic =x, NTLM"}, "NTLM/ntlm", 1},  // a parameter "basic" before any challenge
        {{"@, ;, NTLM"}, "NTLM/ntlm", 2},
        {{"Basic realm=\"x\"\r, NTLM"}, "Basic/basic | NTLM/ntlm", 1},
    };
    for (const auto& c : cases) {
        const TAuthChallengeList list = Parse(c.lines);
        EXPECT_EQ(Describe(list), c.challenges) << Join(c.lines);
        // The text shows which part was lost and the count shows that the loss was noticed; a
        // parser that dropped parts silently would pass the check above.
        EXPECT_EQ(list.Malformed, c.malformed) << Join(c.lines);
        // Bad input and too much input are reported apart: a malformed part alone does not set
        // OverBound.
        EXPECT_FALSE(list.OverBound()) << Join(c.lines);
    }
}

// Both caps keep the first entries and count the surplus, so a caller can tell a shortened list
// from a complete one.
TEST(AuthChallenge, ChallengesAndParametersPastTheirCapsAreDroppedAndCounted) {
    std::string many;
    // Gives "S0 a=1, b=2, S1 a=1, b=2, ..." with four challenges over the cap. The text ends in ",
    // ", which leaves an empty last element that must not count as malformed.
    for (std::size_t i = 0; i < kMaxAuthChallenges + 4; ++i) many.append("S").append(std::to_string(i)).append(" a=1, b=2, ");
    const TAuthChallengeList challenges = ParseAuthChallenges(many);
    // ASSERT rather than EXPECT, because back() on an empty list below would be undefined.
    ASSERT_EQ(challenges.Challenges.size(), kMaxAuthChallenges);
    // Numbering starts at 0, so the last name kept is the cap less one; this shows that the
    // surplus is taken from the end.
    EXPECT_EQ(challenges.Challenges.back().SchemeName, std::string("S").append(std::to_string(kMaxAuthChallenges - 1)));
    EXPECT_EQ(challenges.Challenges.back().Params.size(), 2u);
    EXPECT_EQ(challenges.DroppedChallenges, 4u);
    EXPECT_EQ(challenges.DroppedParams, 0u);  // those of a dropped challenge go with it
    EXPECT_EQ(challenges.Malformed, 0u);
    EXPECT_TRUE(challenges.OverBound());
    // Cut speaks of the byte cap alone. The exact counts above depend on this input staying
    // shorter than kMaxAuthHeaderBytes, so raising kMaxAuthChallenges far enough would break them.
    EXPECT_FALSE(challenges.Cut);

    std::string params = "Digest";
    // The first parameter follows the scheme after a blank and the others after a comma: "Digest
    // p0=v, p1=v, ...", three more than the cap.
    for (std::size_t i = 0; i < kMaxAuthParams + 3; ++i) params.append(i ? ", p" : " p").append(std::to_string(i)).append("=v");
    // A challenge behind the overfull one shows that the parameter cap holds for each challenge by
    // itself: Basic still gets its realm.
    params += ", Basic realm=b";
    const TAuthChallengeList many_params = ParseAuthChallenges(params);
    ASSERT_EQ(many_params.Challenges.size(), 2u);
    ASSERT_EQ(many_params.Challenges[0].Params.size(), kMaxAuthParams);
    EXPECT_EQ(many_params.Challenges[0].Params.back().Name, std::string("p").append(std::to_string(kMaxAuthParams - 1)));
    EXPECT_EQ(many_params.Challenges[1].SchemeName, "Basic");
    const std::string* realm = many_params.Challenges[1].Param("realm");
    ASSERT_NE(realm, nullptr);
    EXPECT_EQ(*realm, "b");
    // The three surplus parameters of Digest; the realm of Basic is not among them.
    EXPECT_EQ(many_params.DroppedParams, 3u);
    EXPECT_TRUE(many_params.OverBound());
}

TEST(AuthChallenge, TheByteCapStopsReadingAtAWholeElement) {
    // A line of exactly the cap is read whole; a line after it is not.
    const std::string head = "Basic realm=\"";
    // The head takes 13 bytes and the closing quote one, so the value is the cap less 14 and the
    // whole line comes to exactly the cap.
    const std::string full = head + std::string(kMaxAuthHeaderBytes - head.size() - 1, 'r') + "\"";
    ASSERT_EQ(full.size(), kMaxAuthHeaderBytes);
    TAuthChallengeList list = Parse({full});
    ASSERT_EQ(list.Challenges.size(), 1u);
    EXPECT_EQ(list.Challenges[0].Params.at(0).Value.size(), kMaxAuthHeaderBytes - head.size() - 1);
    EXPECT_FALSE(list.Cut);
    // The first line has used up the cap, so even the short second line is left unread, and Cut
    // has to say so.
    list = Parse({full, "NTLM"});
    EXPECT_EQ(list.Challenges.size(), 1u);
    EXPECT_TRUE(list.Cut);

    // One byte more: the cut element is dropped, nothing of it is read.
    list = Parse({full + "r"});
    // The bytes up to the cap would by themselves form a complete Basic challenge. The byte beyond
    // them is no comma, so the element goes on and is dropped together with its scheme, not kept
    // in shortened form.
    EXPECT_EQ(Describe(list), "");
    EXPECT_TRUE(list.Cut);

    // A Negotiate token cut by the cap is not taken as a shorter token; the
    // elements before it are kept whole.
    const std::string negotiate = "NTLM, Basic realm=\"a,b\", Negotiate " + std::string(kMaxAuthHeaderBytes, 'A');
    // The token alone is as long as the cap, so the cut falls inside it whatever the cap is. The
    // comma within "a,b" must not be taken for the end of an element, and the Digest line comes
    // after the cap is spent.
    list = Parse({negotiate, "Digest realm=x"});
    EXPECT_EQ(Describe(list), "NTLM/ntlm | Basic/basic realm=[a,b]");
    EXPECT_TRUE(list.Cut);

    // The cap falls on a comma: the element before it is whole.
    const std::string pad = "Basic realm=" + std::string(kMaxAuthHeaderBytes - 12, 'x');
    // "Basic realm=" is 12 bytes, which with the padding fills the cap exactly; the comma appended
    // below is the first byte beyond it.
    ASSERT_EQ(pad.size(), kMaxAuthHeaderBytes);
    list = Parse({pad + ",NTLM"});
    ASSERT_EQ(list.Challenges.size(), 1u);
    EXPECT_EQ(list.Challenges[0].Params.at(0).Value.size(), kMaxAuthHeaderBytes - 12);
    // Nothing of the first element was lost, but NTLM was left unread, so the list is still
    // reported as cut.
    EXPECT_TRUE(list.Cut);

    // Each line counts one byte beside its text: "Basic" lines are read while
    // they fit, and the one that crosses the cap is not read.
    const std::vector<std::string> lines(100000, "Basic");
    // These lines come to 600000 bytes at 6 each. The list has to be longer if the cap ever
    // exceeds that, or nothing would be cut.
    list = Parse(lines);
    // Five bytes of text and one for the line make 6. The division rounds down, which leaves out
    // the line that crosses the cap.
    const std::size_t read = kMaxAuthHeaderBytes / 6;
    EXPECT_EQ(list.Challenges.size(), kMaxAuthChallenges);
    // Lines within the byte cap are still parsed and counted once the challenge cap is full; those
    // beyond the byte cap appear in no count, only in Cut.
    EXPECT_EQ(list.DroppedChallenges, read - kMaxAuthChallenges);
    EXPECT_TRUE(list.Cut);

    // Many empty lines are read up to the cap, no further.
    list = Parse(std::vector<std::string>(3 * kMaxAuthHeaderBytes, ""));
    // An empty line has no text, so it is the one byte charged for the line that ends the reading.
    // Without that charge a reply could hold the parser for as many empty lines as it liked.
    EXPECT_TRUE(list.Challenges.empty());
    EXPECT_TRUE(list.Cut);
    EXPECT_EQ(list.Malformed, 0u);
}

// Rendering settles on one spelling, so its text can differ from what was sent; what must survive
// is the parsed form.
TEST(AuthChallenge, RenderedChallengesParseBackToThemselves) {
    const TAuthChallengeList list = Parse({
        R"(Newauth realm="apps", type=1, title="Login to \"apps\"", Basic realm="simple")",
        R"(Negotiate, NTLM TlRMTVNTUAACAAAA, Digest realm="a\\b", nonce=n, qop="auth,auth-int", opaque="")",
        "Basic realm=\"tab\there \xC3\xA9\"",
    });
    // Two challenges come from the first line, three from the second and one from the third, so
    // index 3 is NTLM and index 4 is Digest.
    ASSERT_EQ(list.Challenges.size(), 6u);
    // Values are quoted even when they were sent bare (type=1 becomes type="1"), and quotes and
    // backslashes inside them get their escape back.
    EXPECT_EQ(RenderAuthChallenge(list.Challenges[0]), R"(Newauth realm="apps", type="1", title="Login to \"apps\"")");
    // A token68 goes out bare after the scheme; in quotes it would be read back as a malformed
    // element.
    EXPECT_EQ(RenderAuthChallenge(list.Challenges[3]), "NTLM TlRMTVNTUAACAAAA");
    // The empty opaque has to keep its quotes, since a bare "opaque=" among parameters counts as
    // malformed.
    EXPECT_EQ(RenderAuthChallenge(list.Challenges[4]),
              R"(Digest realm="a\\b", nonce="n", qop="auth,auth-int", opaque="")");
    // Challenges from three lines are joined into a single text here, so this also checks that
    // each one is separated from the parameters of the one before.
    const TAuthChallengeList again = ParseAuthChallenges(RenderAuthChallenges(list.Challenges));
    EXPECT_EQ(again.Challenges, list.Challenges);
    EXPECT_EQ(again.Malformed, 0u);
}

// The name matches whole and in any letter case, a blank before the colon is accepted, and blanks
// around the value are trimmed. Reading ends at the blank line that closes the final head, so the
// NTLM after it in the first row is not taken, while values of an interim head are discarded. A
// field that is present but empty gives one empty value, and an absent field gives none. An
// indented line right after the status line continues no field and is ignored.
TEST(AuthChallenge, FieldLinesOfAReplyHead) {
    const struct {
        const char* head;
        std::vector<std::string> values;
    } cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\nServer: squid\r\n"
         "Proxy-Authenticate: Basic realm=\"Squid\"\r\nproxy-authenticate:  Negotiate \r\n"
         "WWW-Authenticate: NTLM\r\nX-Proxy-Authenticate: Digest\r\n\r\nProxy-Authenticate: NTLM\r\n",
         {"Basic realm=\"Squid\"", "Negotiate"}},
        {"HTTP/1.0 407 x\nProxy-Authenticate: NTLM\nPROXY-AUTHENTICATE : Basic\n\n", {"NTLM", "Basic"}},
        // A folded value continues after one space.
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Digest realm=\"x\",\r\n \t nonce=\"y\"\r\n\tqop=auth\r\nA: b\r\n\r\n",
         {"Digest realm=\"x\", nonce=\"y\" qop=auth"}},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate:\r\n Basic\r\n\r\n", {"Basic"}},
        {"HTTP/1.1 407 x\r\n Basic\r\nProxy-Authenticate:\r\n\r\n", {""}},
        // The final head's, after an interim one.
        {"HTTP/1.1 100 Continue\r\nProxy-Authenticate: Basic\r\n\r\nHTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\n\r\n",
         {"NTLM"}},
        {"HTTP/1.1 407 x\r\nServer: squid\r\n\r\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FieldLineValues(c.head, "Proxy-Authenticate"), c.values) << c.head;
    }
    const TAuthChallengeList list = ParseProxyChallenges(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
        "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"Squid proxy-caching web server\"\r\n"
        "WWW-Authenticate: Digest realm=\"origin\"\r\n\r\n");
    // Both steps in one call: the three proxy fields keep their order, and the WWW-Authenticate
    // challenge, which is the origin server's, stays out.
    EXPECT_EQ(Describe(list), "Negotiate/negotiate | NTLM/ntlm | Basic/basic realm=[Squid proxy-caching web server]");
}

namespace {

// Writes "index:scheme:reason" in the order the choice recorded them, such as
// "0:negotiate:no_token,1:ntlm:no_token". The index is the place in the list of challenges, not
// the field line: in the single line "Negotiate, Bearer", Bearer is 1.
std::string DescribeSkipped(const TAuthChoice& choice) {
    std::string out;
    for (const TAuthSkipped& s : choice.Skipped) {
        if (!out.empty()) out += ",";
        out += std::to_string(s.Index) + ":" + AuthSchemeName(s.Scheme) + ":" + AuthSkipName(s.Why);
    }
    return out;
}

}  // namespace

// Under Any, schemes are tried from strongest to weakest, and only those tried before the winner
// are reported as skipped. With Negotiate missing from the answerable set, NTLM at index 1 wins
// and the text is "0:negotiate:no_token"; Digest and Basic are never reached. A Digest challenge
// must also be usable: a realm (which may be empty), a nonce that is not empty, a known algorithm,
// and a qop list with "auth" as a whole item in any letter case, so "auth-int,authx" does not do.
TEST(AuthChoice, OfferedTimesAnswerableGiveTheSchemeAndTheFallback) {
    using S = TAuthScheme;
    using M = TProxyAuthMode;
    using St = TAuthChoiceState;
    const TAuthSchemeSet all{S::Basic, S::Digest, S::Ntlm, S::Negotiate};
    const TAuthSchemeSet noTicket{S::Basic, S::Digest, S::Ntlm};
    const std::string squidFour[] = {"Negotiate", "NTLM",
                                     R"(Digest realm="d", nonce="n", qop="auth", algorithm=MD5)",
                                     R"(Basic realm="Squid proxy-caching web server")"};
    // The index and skipped columns of the rows refer to these positions, 0 to 3, so reordering
    // the array changes many expectations.
    const std::vector<std::string> four(std::begin(squidFour), std::end(squidFour));
    const struct {
        std::vector<std::string> offered;
        // A fixed mode looks only at challenges of its own scheme, in the proxy's order: with
        // Digest, Basic, Digest offered and the first one unusable, it picks index 2 and reports
        // only index 0.
        TProxyAuthMode mode;
        TAuthSchemeSet answerable;
        TAuthChoiceState state;
        // Without a choice this is still set: to the scheme of a fixed mode, or to Other under
        // Any.
        TAuthScheme scheme;
        std::size_t index;
        const char* skipped;
    } cases[] = {
        // Any: Negotiate > NTLM > Digest > Basic, whatever the proxy's order.
        {four, M::Any, all, St::Chosen, S::Negotiate, 0, ""},
        {four, M::Any, noTicket, St::Chosen, S::Ntlm, 1, "0:negotiate:no_token"},
        {four, M::Any, {S::Basic, S::Digest}, St::Chosen, S::Digest, 2, "0:negotiate:no_token,1:ntlm:no_token"},
        {four, M::Any, {S::Basic}, St::Chosen, S::Basic, 3, "0:negotiate:no_token,1:ntlm:no_token,2:digest:no_token"},
        {four, M::Any, {}, St::NotAnswerable, S::Other, 0,
         "0:negotiate:no_token,1:ntlm:no_token,2:digest:no_token,3:basic:no_token"},
        {{"Basic realm=b, Digest realm=d, nonce=n, qop=auth", "NTLM", "Negotiate"}, M::Any, all, St::Chosen,
         S::Negotiate, 3, ""},
        // Digest that cannot be answered falls back.
        {{"Digest realm=d, nonce=n, qop=auth, algorithm=SHA-512-256", "Basic realm=b"}, M::Any, all, St::Chosen,
         S::Basic, 1, "0:digest:digest_algorithm"},
        {{"Digest realm=d, nonce=n, qop=auth-int", "Basic realm=b"}, M::Any, all, St::Chosen, S::Basic, 1,
         "0:digest:digest_qop"},
        // Without a qop: the RFC 2069 answer for a plain algorithm, none for an -sess one.
        {{"Digest realm=d, nonce=n", "Basic realm=b"}, M::Any, all, St::Chosen, S::Digest, 0, ""},
        {{"Digest realm=d, nonce=n, algorithm=SHA-256", "Basic realm=b"}, M::Any, all, St::Chosen, S::Digest, 0, ""},
        {{"Digest realm=d, nonce=n, algorithm=MD5-sess", "Basic realm=b"}, M::Any, all, St::Chosen, S::Basic, 1,
         "0:digest:digest_qop"},
        {{"Digest realm=d, nonce=n, algorithm=SHA-256-SESS"}, M::Digest, all, St::NotAnswerable, S::Digest, 0,
         "0:digest:digest_qop"},
        {{"Digest realm=d, nonce=n, algorithm=SHA-512-256"}, M::Digest, all, St::NotAnswerable, S::Digest, 0,
         "0:digest:digest_algorithm"},
        {{"Digest realm=d, qop=auth", "Basic realm=b"}, M::Any, all, St::Chosen, S::Basic, 1,
         "0:digest:digest_incomplete"},
        {{"Digest realm=d, nonce=\"\", qop=auth"}, M::Any, all, St::NotAnswerable, S::Other, 0,
         "0:digest:digest_incomplete"},
        {{"Digest nonce=n, qop=auth"}, M::Any, all, St::NotAnswerable, S::Other, 0, "0:digest:digest_incomplete"},
        // The proxy's order among its Digest algorithms; every answerable one.
        {{"Digest realm=d, nonce=n, qop=auth, algorithm=SHA-512-256",
          "Digest realm=d, nonce=n, qop=auth, algorithm=SHA-256", "Digest realm=d, nonce=n, qop=auth, algorithm=MD5"},
         M::Any, all, St::Chosen, S::Digest, 1, "0:digest:digest_algorithm"},
        {{"Digest realm=d, nonce=n, qop=\"auth-int, AUTH\", algorithm=md5-SESS"}, M::Any, all, St::Chosen, S::Digest,
         0, ""},
        {{"Digest realm=d, nonce=n, qop=auth, algorithm=sha-256-sess"}, M::Any, all, St::Chosen, S::Digest, 0, ""},
        {{"Digest realm=\"\", nonce=n, qop=auth"}, M::Any, all, St::Chosen, S::Digest, 0, ""},  // MD5
        {{"Digest realm=d, nonce=n, qop=\"auth-int,authx\""}, M::Any, all, St::NotAnswerable, S::Other, 0,
         "0:digest:digest_qop"},
        // Schemes this system does not speak come last.
        {{"Bearer realm=x"}, M::Any, all, St::NotAnswerable, S::Other, 0, "0:other:unknown_scheme"},
        {{"Bearer realm=x", "Basic realm=b"}, M::Any, all, St::Chosen, S::Basic, 1, ""},
        {{"Negotiate, Bearer"}, M::Any, {}, St::NotAnswerable, S::Other, 0,
         "0:negotiate:no_token,1:other:unknown_scheme"},
        {{}, M::Any, all, St::NothingOffered, S::Other, 0, ""},
        // A fixed scheme: offered or not, answerable or not; the others are not looked at.
        {four, M::Basic, all, St::Chosen, S::Basic, 3, ""},
        {four, M::Ntlm, {S::Ntlm}, St::Chosen, S::Ntlm, 1, ""},
        {four, M::Negotiate, noTicket, St::NotAnswerable, S::Negotiate, 0, "0:negotiate:no_token"},
        {{"Basic realm=b"}, M::Digest, all, St::NotOffered, S::Digest, 0, ""},
        {{"Negotiate", "NTLM"}, M::Basic, all, St::NotOffered, S::Basic, 0, ""},
        {{"Basic realm=b"}, M::Basic, {}, St::NotAnswerable, S::Basic, 0, "0:basic:no_token"},
        {{"Digest realm=d, nonce=n, qop=auth, algorithm=SHA-512-256", "Basic realm=b",
          "Digest realm=d, nonce=n, qop=auth"},
         M::Digest, all, St::Chosen, S::Digest, 2, "0:digest:digest_algorithm"},
        {{"Digest realm=d, nonce=n, qop=auth-int"}, M::Digest, all, St::NotAnswerable, S::Digest, 0,
         "0:digest:digest_qop"},
        {{}, M::Negotiate, all, St::NothingOffered, S::Negotiate, 0, ""},
        {{"NTLM TlRMTVNTUAACAAAA"}, M::Ntlm, {S::Ntlm}, St::Chosen, S::Ntlm, 0, ""},
    };
    for (const auto& c : cases) {
        const TAuthChallengeList list = Parse(c.offered);
        // Stops at a mistyped row, which would otherwise lose a challenge or parameter and test a
        // different choice than the one written.
        ASSERT_EQ(list.Malformed, 0u) << Join(c.offered);
        const TAuthChoice choice = ChooseProxyAuth(list.Challenges, c.mode, c.answerable);
        const std::string what = Join(c.offered) + " " + ProxyAuthModeName(c.mode);
        // Comparing names makes a failure print words, and the std::string on one side makes this
        // a comparison of text, not of pointers.
        EXPECT_EQ(AuthChoiceStateName(choice.State), std::string(AuthChoiceStateName(c.state))) << what;
        EXPECT_EQ(AuthSchemeName(choice.Scheme), std::string(AuthSchemeName(c.scheme))) << what;
        // The index means something only when a challenge was chosen; the 0 in the other rows is a
        // filler and is not checked.
        if (c.state == St::Chosen) {
            EXPECT_EQ(choice.Index, c.index) << what;
        }
        // Checked for each state, since a successful choice also has to tell which stronger
        // challenges it fell back from.
        EXPECT_EQ(DescribeSkipped(choice), c.skipped) << what;
    }
}

TEST(AuthChoice, OfferedSchemesAreEachSchemeOnce) {
    // Two Basic challenges with different realms and letter case must merge into one entry, and
    // Bearer, of kind Other, must leave none.
    const TAuthChallengeList list = Parse({"Negotiate, Bearer", "Basic realm=a", "basic realm=b"});
    const TAuthSchemeSet offered = OfferedSchemes(list.Challenges);
    EXPECT_EQ(offered, (TAuthSchemeSet{TAuthScheme::Negotiate, TAuthScheme::Basic}));
    EXPECT_FALSE(offered.Has(TAuthScheme::Other));
    // An empty list of challenges gives an empty set.
    EXPECT_TRUE(OfferedSchemes({}).Empty());
}
