// k7NetworkHTTP: the argument table and form text with their limits and log lines, form POST and
// GET against the fixture server, the response read into the caller-sized buffer, and the small
// operations (MD5 text, type check, copies, buffers).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "k7TestHttp.h"
#include "k7TestHttpProbe.h"
#include "k7TestHttpTransfer.h"

// Drives one client object through its sequence of calls and checks both what it returns and the
// fields that HttpProbe lets a test read. The usual path is CreateMethod for the buffer, Connect
// for the URL and method, AddArgument calls, SetUpPostArguments to join them, a send, RecvRequest
// to fill the buffer, then DisConnect. A step works on what the earlier ones left in the object,
// so the joined text goes stale when arguments change until SetUpPostArguments runs again. The
// first tests need no server; the later ones share servers that belong to their suite, and the
// last two check how the scheme of a URL decides on TLS.
K7_TEST_FAILING_NOTHROW_NEW

namespace {

using k7test::HttpProbe;

// Logged by the text overload of AddArgument. The tests compare whole lines, so a change of
// wording in the class must be made here too.
const char kCountOver[] = "k7NetworkHTTP::AddArgument Post Argument Count is Over..";
// The number overload words its count message differently ("is Post"), which lets a test tell
// which overload refused an argument.
const char kNumberCountOver[] = "k7NetworkHTTP::AddArgument is Post Argument Count is Over..";
// One text for a value or a name that is too long; for a name, both overloads log it.
const char kLengthOver[] = "k7NetworkHTTP::AddArgument Post Argument String Length is Over..";

// The class takes char*, so this hands out the string's own storage. The pointer holds as long as
// the string lives and is not resized.
char* Text(std::string& s) { return s.data(); }

TEST(HttpForm, ArgumentsJoinIntoFormText) {
    HttpProbe http;
    http.SetUpPostArguments();
    EXPECT_STREQ(http.m_szPostData, "") << "no arguments, no text";
    http.AddArgument(const_cast<char*>("a"), 1);
    // The second call starts the text afresh: the result is "a=1&b=x..." and not the old "a=1"
    // with the new text behind it.
    http.SetUpPostArguments();
    EXPECT_STREQ(http.m_szPostData, "a=1");
    http.AddArgument(const_cast<char*>("b"), const_cast<char*>("x"));
    http.AddArgument(const_cast<char*>("n"), -42);
    // An empty value still counts as an argument and keeps its name and equals sign, giving the
    // trailing "e=".
    http.AddArgument(const_cast<char*>("e"), const_cast<char*>(""));
    http.SetUpPostArguments();
    EXPECT_STREQ(http.m_szPostData, "a=1&b=x&n=-42&e=") << "joined as they are, no encoding";
    EXPECT_EQ(http.m_nArgumentCount, 4);
    EXPECT_EQ(http.m_Arguments[1].bUsed, 1);
    // Four arguments fill slots 0 to 3, so slot 4 is the first free one.
    EXPECT_EQ(http.m_Arguments[4].bUsed, 0);
    http.ResetArguments();
    // The reset clears the slots as well as the count, so no old name stays behind in a slot that
    // is free again.
    EXPECT_EQ(http.m_nArgumentCount, 0);
    EXPECT_EQ(http.m_Arguments[0].bUsed, 0);
    EXPECT_STREQ(http.m_Arguments[0].szName, "");
}

TEST(HttpForm, TheFiftyFirstArgumentIsLoggedAndDropped) {
    HttpProbe http;
    k7test::LogCapture log;
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        std::string name = "k" + std::to_string(i);
        http.AddArgument(Text(name), i);
        // The expected text is built beside the calls, with "&" before each pair but the first:
        // "k0=0&k1=1&...&k49=49". That makes 329 characters, well under the form text limit, so
        // only the count limit is at work here.
        expected += (i ? "&" : "") + name + "=" + std::to_string(i);
    }
    EXPECT_TRUE(log.Lines().empty());
    // The text overload goes first and the number overload second; the order of the two log lines
    // checked below depends on it.
    http.AddArgument(const_cast<char*>("over"), const_cast<char*>("text"));
    http.AddArgument(const_cast<char*>("over"), 51);
    EXPECT_EQ(http.m_nArgumentCount, 50);
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[0], kCountOver);
    EXPECT_EQ(log.Lines()[1], kNumberCountOver);
    // The joined text of 50 arguments fits its field here; none of the dropped ones is in it.
    http.SetUpPostArguments();
    EXPECT_EQ(std::string(http.m_szPostData), expected);
}

TEST(HttpForm, ValueLengthLimit) {
    HttpProbe http;
    k7test::LogCapture log;
    // The limit is tested from both sides: 259 characters is the longest value taken, and 260 is
    // one too many.
    std::string fits(259, 'v'), over(260, 'w');
    http.AddArgument(const_cast<char*>("fits"), Text(fits));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(http.m_nArgumentCount, 1);
    EXPECT_EQ(std::string(http.m_Arguments[0].szValue), fits);
    http.AddArgument(const_cast<char*>("over"), Text(over));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], kLengthOver);
    EXPECT_EQ(http.m_nArgumentCount, 1) << "the long value is dropped";
    // The name "over" would have fitted, but the slot stays empty: a refused value leaves no
    // half-filled argument behind.
    EXPECT_EQ(http.m_Arguments[1].szName[0], 0);
}

// A name is sent as it is, like a value: one that does not fit its field is refused, not cut.
TEST(HttpForm, NameLengthLimit) {
    HttpProbe http;
    k7test::LogCapture log;
    std::string fits(259, 'n'), over(260, 'o');
    http.AddArgument(Text(fits), 1);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(std::string(http.m_Arguments[0].szName), fits);
    // Both overloads are tried, as each takes a name. Neither may store the first 259 characters
    // of it, since the server would then see a field of another name.
    http.AddArgument(Text(over), 2);
    http.AddArgument(Text(over), const_cast<char*>("v"));
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[0], kLengthOver);
    EXPECT_EQ(log.Lines()[1], kLengthOver);
    EXPECT_EQ(http.m_nArgumentCount, 1) << "both long names are dropped";
    EXPECT_EQ(http.m_Arguments[1].szName[0], 0);
}

TEST(HttpForm, MD5TextCheckTypeAndBuffers) {
    HttpProbe http;
    // An MD5 digest is 16 bytes, written as 32 hex digits, plus the terminator.
    char out[33];
    http.ConvertMD5(out, const_cast<char*>("abc"));
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    // Empty text is valid input and gives the well-known digest of zero bytes, not an empty
    // string.
    http.ConvertMD5(out, const_cast<char*>(""));
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");

    EXPECT_EQ(http._CheckType(const_cast<char*>("text/html")), 0);
    // The result is 0 when the first nine characters are "text/html", whatever follows; this also
    // lets a type with a charset behind it match. The comparison minds case, so "text/HTML" gives
    // 1.
    EXPECT_EQ(http._CheckType(const_cast<char*>("text/htmlx")), 0);
    EXPECT_EQ(http._CheckType(const_cast<char*>("text/xml")), 1);
    EXPECT_EQ(http._CheckType(const_cast<char*>("text/HTML")), 1);
    EXPECT_EQ(http._CheckType(const_cast<char*>("a/html")), 1) << "shorter than 9 characters";

    // There is no buffer until CreateMethod makes one, so a caller that reads the result earlier
    // gets null.
    EXPECT_EQ(http.GetReadBuffer(), nullptr);
    http.CreateMethod(1, 2, 3, 4, 100);
    ASSERT_NE(http.GetReadBuffer(), nullptr);
    EXPECT_EQ(http.GetRequestResult(), http.GetReadBuffer());
    // The explicit length makes the comparison cover the 100 bytes; built from the pointer alone,
    // the string would end at the first zero and prove nothing.
    EXPECT_EQ(std::string(http.GetReadBuffer(), 100), std::string(100, '\0'));
    EXPECT_EQ(http.GetState(), HTTP_STATE_IDLE);
    EXPECT_STREQ(http.m_szAgent, "Z7ODEDAZO_DAZA");
    http.CreateMethod(1, 2, 3, 4, 300);  // the first buffer goes back (ASan would see a leak)
    EXPECT_EQ(http.m_nReadBufSize, 300);
    // After Destroy the object can still be called: the buffer pointer is null, and RecvRequest
    // answers 0, not the -1 of a broken transfer.
    http.Destroy();
    EXPECT_EQ(http.GetReadBuffer(), nullptr);
    EXPECT_EQ(http.RecvRequest(), 0) << "no buffer, nothing taken";
    EXPECT_EQ(http.DeleteFile(const_cast<char*>("/nonexistent")), 1);
    // The answer depends on the machine running the test, so just the range of the result is
    // checked.
    int connected = http.IsInternetConnect();
    EXPECT_TRUE(connected == 0 || connected == 1);
}

TEST(HttpForm, CopiesOwnNoneOfTheSourcesHandles) {
    HttpProbe http;
    http.CreateMethod(1, 2, 3, 4, 64);
    // Connect succeeds with no server needed at that address, because contact is made later, by
    // the send. With PUT it already leaves a request handle, which the check at the end needs.
    ASSERT_EQ(http.Connect(const_cast<char*>("http://127.0.0.1:9/p"), k7NetworkHTTP::REQUEST_METHOD_PUT), 1);
    http.AddArgument(const_cast<char*>("a"), 1);
    {
        k7NetworkHTTP copy(http);
        EXPECT_EQ(copy.GetReadBuffer(), nullptr);
        HttpProbe assigned;
        // The target owns a 32-byte buffer of its own before the assignment. It must be released
        // and end up null; taking over the source's pointer would make two objects free the same
        // memory.
        assigned.CreateMethod(0, 0, 0, 0, 32);
        assigned = http;
        EXPECT_EQ(assigned.GetReadBuffer(), nullptr);
        assigned.SetUpPostArguments();
        EXPECT_STREQ(assigned.m_szPostData, "a=1") << "settings and arguments are copied";
    }  // the copies go away without touching what the source owns
    // Checked after both copies are destroyed: had a copy shared a handle or the buffer, its
    // destructor would have closed what the source still uses.
    EXPECT_NE(http.m_hRequest, nullptr);
    EXPECT_NE(http.GetReadBuffer(), nullptr);
    http.DisConnect();
}

// One fixture server serves the whole suite, since starting one per test would cost time. Tests
// must therefore not leave state in it that another test relies on.
class HttpFormServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_Server = new k7test::FixtureServer; }
    static void TearDownTestSuite() {
        delete s_Server;
        s_Server = nullptr;
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a server that did not start
    // is reported once and not as a string of odd request errors.
    void SetUp() override { ASSERT_TRUE(s_Server->Ok()); }
    static std::string Url(const std::string& path) { return s_Server->Url(path); }
    static k7test::FixtureServer* s_Server;
};
// A static data member needs this definition outside the class. It is null until SetUpTestSuite
// runs.
k7test::FixtureServer* HttpFormServer::s_Server = nullptr;

TEST_F(HttpFormServer, PostRoundTrip) {
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 0, 8192);
    std::string url = Url("/echo?from=test");
    ASSERT_EQ(http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_POST), 1);
    http.ResetArguments();
    http.AddArgument(const_cast<char*>("user"), const_cast<char*>("k7"));
    http.AddArgument(const_cast<char*>("level"), 12);
    char digest[33];
    http.ConvertMD5(digest, const_cast<char*>("secret"));
    // AddArgument must copy or join the digest before it goes out of scope; here it lives to the
    // end of the test, so it can also be used to build the expected body.
    http.AddArgument(const_cast<char*>("pass"), digest);
    http.SetUpPostArguments();
    ASSERT_EQ(http.SendRequestPost(), 1) << http.GetLastErrorString();
    int taken = http.RecvRequest();
    std::string response(http.GetRequestResult());
    // The echo is text without zero bytes, so the byte count and the length up to the terminator
    // must agree.
    EXPECT_EQ(taken, static_cast<int>(response.size()));
    // "user=k7&level=12&pass=" is 22 characters and the digest 32, so the announced Content-Length
    // is 54.
    std::string body = std::string("user=k7&level=12&pass=") + digest;
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test.
    EXPECT_EQ(response.rfind("POST /echo?from=test HTTP/1.1\n", 0), 0u) << response;
    EXPECT_NE(response.find("\nContent-Type: application/x-www-form-urlencoded\n"), std::string::npos) << response;
    EXPECT_NE(response.find("\nUser-Agent: Z7ODEDAZO_DAZA\n"), std::string::npos) << response;
    EXPECT_NE(response.find("\nAccept: */*\n"), std::string::npos) << response;
    EXPECT_NE(response.find("\nContent-Length: " + std::to_string(body.size()) + "\n"), std::string::npos);
    // The last 54 characters are compared, so neither a stray terminator nor extra text after the
    // form would pass.
    EXPECT_EQ(response.substr(response.size() - body.size()), body) << "the body arrives exactly";
    EXPECT_EQ(http.GetState(), HTTP_STATE_POST);

    // The connection stays for another request.
    http.ResetArguments();
    // The reset before this matters: without it the new argument would follow the three old ones,
    // and the body would not begin with "again=2".
    http.AddArgument(const_cast<char*>("again"), 2);
    http.SetUpPostArguments();
    ASSERT_EQ(http.SendRequestPost(), 1);
    http.RecvRequest();
    // The empty line ends the echoed headers, so the match shows that the body starts with this
    // argument and that the old response was replaced.
    EXPECT_NE(std::string(http.GetRequestResult()).find("\n\nagain=2"), std::string::npos);
    http.DisConnect();
    EXPECT_TRUE(http.NoHandles());
}

// What a player types reaches the server as one field, exactly, when added with
// AddEscapedArgument; AddArgument sends a host's already encoded value as it is (not encoded twice).
TEST_F(HttpFormServer, EscapedArgumentsArriveAsTheValuesThemselves) {
    // Each value holds something that form encoding must protect: the separators "&" and "=", the
    // percent and plus signs, quotes and semicolons, bytes above 0x7F, and nothing at all.
    struct Case {
        const char* value;
        const char* parsed;  // the server's view: name, tab, value
    } cases[] = {
        {"bob&admin=1", "name\tbob&admin=1\n"},
        {"100% sure + 1", "name\t100% sure + 1\n"},
        {"x'); DELETE FROM items; --", "name\tx'); DELETE FROM items; --\n"},
        {"\xed\x95\x9c\xea\xb8\x80 \xeb\x8b\x89", "name\t\xed\x95\x9c\xea\xb8\x80 \xeb\x8b\x89\n"},
        {"", "name\t\n"},
    };
    std::string url = Url("/form");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        HttpProbe http;
        // The fourth argument is the stall tolerance in milliseconds, so a server that does not
        // answer fails the case after about two seconds.
        http.CreateMethod(0, 0, 0, 2000, 4096);
        ASSERT_EQ(http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_POST), 1);
        http.ResetArguments();
        http.AddEscapedArgument(const_cast<char*>("name"), c.value);
        http.SetUpPostArguments();
        ASSERT_EQ(http.SendRequestPost(), 1) << http.GetLastErrorString();
        ASSERT_GE(http.RecvRequest(), 0);
        EXPECT_STREQ(http.GetRequestResult(), c.parsed) << "sent: " << http.m_szPostData;
    }
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 2000, 4096);
    ASSERT_EQ(http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_POST), 1);
    // Here "%26" and "%3D" are already encoded. Encoding them again would send "%2526", and the
    // server would see "%26" in the value in place of "&".
    http.AddArgument(const_cast<char*>("name"), const_cast<char*>("bob%26admin%3D1"));
    http.AddArgument(const_cast<char*>("plain"), const_cast<char*>("bob&admin=1"));
    http.SetUpPostArguments();
    ASSERT_EQ(http.SendRequestPost(), 1);
    ASSERT_GE(http.RecvRequest(), 0);
    EXPECT_STREQ(http.GetRequestResult(), "name\tbob&admin=1\nplain\tbob\nadmin\t1\n")
        << "an encoded value arrives decoded once; a raw one splits into two fields";

    k7test::LogCapture log;  // an encoding too long for the field is dropped as a long text is
    http.ResetArguments();
    // Each "&" becomes the three characters "%26", so 100 of them make 300, over the 259 allowed.
    // The limit applies to the encoded length, not to the length the caller passed.
    http.AddEscapedArgument(const_cast<char*>("long"), std::string(100, '&').c_str());
    EXPECT_EQ(http.m_nArgumentCount, 0);
    EXPECT_TRUE(log.Contains(kLengthOver));
}

// Form text that does not fit its 1024-character field is never sent cut: the join is logged and
// the send fails until the arguments fit again.
TEST_F(HttpFormServer, FormTextTooLongIsNotSent) {
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 0, 8192);
    std::string url = Url("/echo");
    ASSERT_EQ(http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_POST), 1);
    std::string value(255, 'v');
    // Three pairs of "a=" and 255 characters are 771, two separators make 773, and "&b=" makes
    // 776. Adding 247 gives 1023, which leaves room for the terminator; adding 248 gives 1024,
    // which does not.
    for (size_t last : {247u, 248u}) {  // the joined text is 1023, then 1024 characters long
        k7test::LogCapture log;
        http.ResetArguments();
        for (int i = 0; i < 3; ++i)
            http.AddArgument(const_cast<char*>("a"), Text(value));
        // Declared inside the loop and alive until the response is checked, because the expected
        // text is built from it again.
        std::string lastValue(last, 'w');
        http.AddArgument(const_cast<char*>("b"), Text(lastValue));
        http.SetUpPostArguments();
        if (last == 247u) {
            EXPECT_TRUE(log.Lines().empty());
            EXPECT_EQ(std::string(http.m_szPostData).size(), 1023u);
            ASSERT_EQ(http.SendRequestPost(), 1);
            http.RecvRequest();
            EXPECT_NE(std::string(http.GetRequestResult()).find("&b=" + lastValue), std::string::npos);
            continue;
        }
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0], "k7NetworkHTTP::SetUpPostArguments Post Data Length is Over..");
        EXPECT_STREQ(http.m_szPostData, "") << "nothing cut is kept";
        // The arguments themselves were accepted, so the empty text alone does not tell this from
        // a form without arguments; the send has to know that the join failed.
        EXPECT_EQ(http.SendRequestPost(), 0);
        EXPECT_STREQ(http.GetLastErrorString(), "Cannot perform http request, The form data is too long.");
        EXPECT_EQ(http.GetLastErrorCode(), 122);
        EXPECT_EQ(http.m_hRequest, nullptr) << "no request was opened";
    }
    // The failure is not permanent: after a reset and a new join that fits, the same object sends
    // on without another Connect.
    http.ResetArguments();
    http.AddArgument(const_cast<char*>("c"), 3);
    http.SetUpPostArguments();
    ASSERT_EQ(http.SendRequestPost(), 1) << "a form that fits again is sent";
    http.RecvRequest();
    EXPECT_NE(std::string(http.GetRequestResult()).find("\n\nc=3"), std::string::npos);
    http.DisConnect();
}

TEST_F(HttpFormServer, PostFailuresPickTheirTexts) {
    {   // Nobody listens.
        HttpProbe http;
        std::string url = "http://127.0.0.1:" + std::to_string(k7test::FreeLoopbackPort()) + "/echo";
        // Connect still returns 1 with nobody listening; the refusal shows up in the send, where
        // the text and the code are set.
        ASSERT_EQ(http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_POST), 1);
        EXPECT_EQ(http.SendRequestPost(), 0);
        EXPECT_STREQ(http.GetLastErrorString(),
                     "Cannot perform http request, The attempt to connect to the server failed.");
        EXPECT_EQ(http.GetLastErrorCode(), 12029);
        http.DisConnect();
    }
    {   // A host name that is no host name: the URL is refused when it is parsed.
        HttpProbe http;
        std::string url = "http://bad host/echo";
        EXPECT_EQ(http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_POST), 0);
        EXPECT_STREQ(http.GetLastErrorString(), "The URL is invalid");
        EXPECT_EQ(http.GetLastErrorCode(), 12005);
        // A send after a refused Connect must fail quietly, not use a handle that was never
        // opened.
        EXPECT_EQ(http.SendRequestPost(), 0) << "nothing to send on";
        http.DisConnect();
    }
    {   // The server closes without an answer.
        HttpProbe http;
        std::string url = Url("/drop");
        ASSERT_EQ(http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_POST), 1);
        EXPECT_EQ(http.SendRequestPost(), 0);
        EXPECT_STREQ(http.GetLastErrorString(), "Cannot perform http request");
        // Just a code other than zero is asked for, as the way a dropped connection is noticed can
        // differ from run to run.
        EXPECT_NE(http.GetLastErrorCode(), 0);
        http.DisConnect();
    }
    {   // No connection at all: only the code changes.
        HttpProbe http;
        // Copied into a string: a kept pointer might show the changed text too, and the comparison
        // would then hold whatever happened.
        std::string before = http.GetLastErrorString();
        EXPECT_EQ(http.SendRequestPost(), 0);
        EXPECT_EQ(std::string(http.GetLastErrorString()), before);
        EXPECT_NE(http.GetLastErrorCode(), 0);
    }
}

TEST_F(HttpFormServer, GetReadsTheResponseText) {
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 0, 4096);
    std::string url = Url("/text?n=2000");
    ASSERT_EQ(http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_GET), 1);
    // A GET is given its URL at the send, whereas a POST uses the one from Connect.
    ASSERT_EQ(http.SendRequestGet(url.data()), 1);
    EXPECT_EQ(http.RecvRequest(), 2000);
    EXPECT_EQ(std::string(http.GetRequestResult()), k7test::TextBytes(2000));
    http.DisConnect();

    std::string refused = "http://127.0.0.1:" + std::to_string(k7test::FreeLoopbackPort()) + "/";
    // The object is used again after DisConnect without a new CreateMethod; the buffer stays with
    // the object across connections.
    ASSERT_EQ(http.Connect(refused.data(), k7NetworkHTTP::REQUEST_METHOD_GET), 1);
    EXPECT_EQ(http.SendRequestGet(refused.data()), 0);
    EXPECT_STREQ(http.GetLastErrorString(), "Cannot connect to internet");
    EXPECT_EQ(http.GetLastErrorCode(), 12029);
    EXPECT_TRUE(http.NoHandles()) << "request and session are closed on failure";

    // A redirect without a target is an answer like any other; one that never ends is a failure
    // with its code.
    std::string moved = Url("/redirect"), loop = Url("/loop");
    // The failed GET closed its handles, so Connect has to come first again.
    ASSERT_EQ(http.Connect(moved.data(), k7NetworkHTTP::REQUEST_METHOD_GET), 1);
    ASSERT_EQ(http.SendRequestGet(moved.data()), 1) << http.GetLastErrorCode();
    http.RecvRequest();
    EXPECT_STREQ(http.GetRequestResult(), "moved on\n");
    // No Connect comes between the two GETs: the send takes another URL on the same session.
    EXPECT_EQ(http.SendRequestGet(loop.data()), 0);
    EXPECT_STREQ(http.GetLastErrorString(), "Cannot connect to internet");
    EXPECT_EQ(http.GetLastErrorCode(), 12152);
}

TEST_F(HttpFormServer, ResponseIsCutAtTheBuffer) {
    // The sizes cover a buffer with room for the terminator alone (1), for one byte (2), about one
    // chunk (1024) and several chunks (5000). The body of 20000 bytes is larger than each of them.
    for (int size : {1, 2, 1024, 5000}) {
        HttpProbe http;
        // The buffer is made 64 bytes larger than the size stored in the field below, so a write
        // past that size lands in memory the test owns and can inspect.
        http.CreateMethod(0, 0, 0, 0, static_cast<unsigned>(size) + 64);
        std::memset(http.GetReadBuffer() + size, 'G', 64);  // a guard zone past the size told
        http.m_nReadBufSize = size;
        std::string url = Url("/text?n=20000");
        ASSERT_EQ(http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_GET), 1);
        ASSERT_EQ(http.SendRequestGet(url.data()), 1);
        int taken = http.RecvRequest();
        // Strictly less, because one byte belongs to the terminator: with size 1 the result must
        // be 0.
        EXPECT_LT(taken, size) << size;
        // Reading stops before the first chunk that would not fit whole, and the bound allows up
        // to 1023 bytes lost to that. With size 5000, between 3977 and 4999 bytes are taken.
        EXPECT_GE(taken, size - 1023) << "only the chunk that does not fit is left out";
        // The string is built up to the terminator, so this checks the content and also that the
        // zero stands right after the bytes taken.
        EXPECT_EQ(std::string(http.GetReadBuffer()), k7test::TextBytes(static_cast<size_t>(taken)));
        EXPECT_EQ(http.GetReadBuffer()[size - 1], 0);
        EXPECT_EQ(std::string(http.GetReadBuffer() + size, 64), std::string(64, 'G')) << size;
        // Puts the field back to the size that was really allocated before the object is used
        // further and destroyed.
        http.m_nReadBufSize = size + 64;
        http.DisConnect();
    }
}

// The result is the number of bytes the buffer holds: zero bytes included, each one in place.
TEST_F(HttpFormServer, ResultCountsTheBytesTheBufferHolds) {
    // The length must be given, as a string built from the literal alone would end at the zero
    // byte: 10 digits, the zero and 35 more characters make 46. The letter after "\0" matters too,
    // since an octal digit there would become part of the escape.
    const std::string nul("0123456789\0after the zero byte, 35 more.......", 46);
    const struct {
        const char* path;
        std::string body;
    } cases[] = {
        {"/nul", nul},
        {"/bytes?n=3000", k7test::PatternBytes(3000)},  // the pattern starts with a zero byte
    };
    for (const auto& c : cases) {
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 0, 8192);
        std::string url = Url(c.path);
        ASSERT_EQ(http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_GET), 1);
        ASSERT_EQ(http.SendRequestGet(url.data()), 1);
        int taken = http.RecvRequest();
        ASSERT_EQ(taken, static_cast<int>(c.body.size())) << c.path;
        // Comparing by count and not by terminator is what shows the bytes behind a zero; the
        // pattern body would otherwise compare as empty.
        EXPECT_EQ(std::string(http.GetReadBuffer(), static_cast<size_t>(taken)), c.body) << c.path;
        EXPECT_EQ(http.GetReadBuffer()[taken], 0) << c.path << ": terminated after the bytes";
        http.DisConnect();
    }
}

// A response that ends before its announced length, or stops coming, is no result: -1, with the
// reason kept; the buffer holds what did arrive.
TEST_F(HttpFormServer, CutOrStalledResponseIsReported) {
    // The three ways a body can break off have codes of their own, so a host can tell a closed
    // connection, a reset and a silence apart.
    const struct {
        const char* name;
        std::string path;
        int code;
    } cases[] = {
        {"300 of 1000 bytes, then closed", "/cut?n=1000&part=300", 12030},
        {"300 of 1000 bytes, then reset", "/reset?n=1000&part=300", 12031},
        {"300 of 1000 bytes, then silence", "/stall/recv300?n=1000&part=300", 12002},
    };
    for (const auto& c : cases) {
        HttpProbe http;
        // A tolerance of 500 ms keeps the silent case short; the other two end as soon as the
        // connection does.
        http.CreateMethod(0, 0, 0, 500, 8192);
        std::string url = Url(c.path);
        ASSERT_EQ(http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_GET), 1);
        // The send succeeds because the headers arrive in full. The missing body shows up in
        // RecvRequest, so a host must check both results.
        ASSERT_EQ(http.SendRequestGet(url.data()), 1) << c.name;
        EXPECT_EQ(http.RecvRequest(), -1) << c.name;
        EXPECT_EQ(http.GetLastErrorCode(), c.code) << c.name << ": " << http.GetLastErrorString();
        EXPECT_STRNE(http.GetLastErrorString(), "") << c.name;
        // The length is explicit because the pattern starts with a zero byte. The 300 bytes that
        // came before the break must be there even though the call returned -1.
        EXPECT_EQ(std::string(http.GetReadBuffer(), 300), k7test::PatternBytes(300)) << c.name;
        http.DisConnect();
    }
}

}  // namespace

namespace {

// TLS follows the scheme of the URL being opened, whatever the secure bit of the request flags.
class HttpFormTls : public k7test::HttpServers {};

TEST_F(HttpFormTls, HttpsInAnyCaseWithAnExplicitPortIsNeverSentInClear) {
    // The test server's certificate comes from a test authority, which has to be trusted before
    // the first TLS request.
    s_Nginx->TrustTestCA();
    k7test::WriteFile(s_Nginx->Root() + "/form.txt", "static");
    for (const char* scheme : {"https", "HTTPS", "hTtpS"}) {
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 0, 8192);
        // Names its port: the flags keep no secure bit.
        std::string url = scheme + s_Nginx->TlsUrl("/form.txt").substr(5);
        ASSERT_EQ(http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_POST), 1);
        // This is the condition that makes the test count: with the bit clear, code that looked at
        // the flags would send the form in clear.
        EXPECT_FALSE(http.m_dwRequestFlags & 0x00800000);
        http.AddArgument(const_cast<char*>("a"), 1);
        http.SetUpPostArguments();
        ASSERT_EQ(http.SendRequestPost(), 1) << url << ": " << http.GetLastErrorString();
        http.RecvRequest();
        std::string response = http.GetRequestResult();
        // nginx refuses a POST to a static file with 405; a request sent in clear to its TLS port
        // would get 400 "The plain HTTP request was sent to HTTPS port" instead.
        EXPECT_NE(response.find("405"), std::string::npos) << url << ": " << response;
        EXPECT_EQ(response.find("plain HTTP"), std::string::npos) << url << ": " << response;
        http.DisConnect();
    }
}

TEST_F(HttpFormTls, PlainUrlAfterAnHttpsOneIsSentPlain) {
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 0, 8192);
    char host[1024], path[1024];
    unsigned short port = 0;
    // Called for its effect on the request flags: an https URL without a port sets the secure bit.
    // The host, port and path it writes are not used afterwards.
    http.ParseURL(const_cast<char*>("https://secure.example/"), nullptr, host, port, path);
    ASSERT_TRUE(http.m_dwRequestFlags & 0x00800000);
    std::string url = s_Fixture->Url("/echo");
    ASSERT_EQ(http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_POST), 1);
    http.AddArgument(const_cast<char*>("b"), 2);
    http.SetUpPostArguments();
    // The bit left by the earlier URL is still set here. If the send followed it, it would start a
    // TLS handshake with a server that speaks plain HTTP, and fail.
    ASSERT_EQ(http.SendRequestPost(), 1) << http.GetLastErrorString();
    http.RecvRequest();
    EXPECT_NE(std::string(http.GetRequestResult()).find("\n\nb=2"), std::string::npos);
    EXPECT_TRUE(http.m_dwRequestFlags & 0x00800000) << "the field itself keeps the bit";
    http.DisConnect();
}

}  // namespace
