// The page server: which file answers which request, with which status and type, and
// where the bridge goes into index.html.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/content_type.hpp"
#include "shell/page_server.hpp"

namespace kestrune::shell {
namespace {

// A marker that occurs in none of the pages, so finding it in an answer means that the server put
// it there.
constexpr std::string_view kBridge = "<script>/*bridge*/</script>";

const std::string kIndex =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
    "<script type=\"module\" src=\"/assets/app.js\"></script>\n</head>\n<body></body>\n</html>\n";
// Capital letters and an attribute: the place for the bridge is after the closing bracket of the
// tag, not right after the word HEAD.
const std::string kSubIndex = "<html><HEAD data-x=\"1\"><script src=\"x.js\"></script></HEAD></html>";
// The lengths are spelled out because the second part starts with zero bytes, where a plain C
// string would end.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);

// Builds the small site that the path rules are tested on. Names have no leading slash, and
// folders exist just as parts of names: "assets" is a folder because files lie below it. blob,
// notes and markup have no extension, so their type must come from their bytes.
PageServer makeServer() {
    PageFiles files;
    files.add("index.html", kIndex);
    files.add("assets/app.js", "export const x = 1;\n");
    files.add("assets/style.css", "body{}");
    files.add("assets/logo.png", kPng);
    files.add("assets/LOGO.PNG", kPng);
    files.add("assets/fonts/nunito.woff2", std::string_view("wOF2\x00\x01", 6));
    files.add("assets/blob", std::string_view("\x00\x01\x02\x03", 4));
    files.add("assets/notes", "just some words\n");
    files.add("assets/markup", "  <!DOCTYPE html><p>hi</p>");
    files.add("sub/index.html", kSubIndex);
    files.add("name with space.txt", "spaced");
    return PageServer(std::move(files), std::string(kBridge));
}

// One request and the answer it must get. The two texts at the end are optional checks, the status
// is not.
struct Row {
    std::string method;
    std::string path;
    bool upgrade;
    int status;
    std::string contentType;  // "" when the row does not care
    std::string body;         // "" when the row does not care
};

std::string describe(const Row& row) { return row.method + " " + row.path + (row.upgrade ? " (upgrade)" : ""); }

// A path is percent-decoded, its dot segments are resolved, and the result is looked up. %69 is
// the letter i, so /%69ndex.html is index.html, and climbing above the root stays at the root. A
// closing slash asks for the folder's index.html: /sub/ has one, /assets/ has none and gives 404.
// A slash that contradicts what the name is, as in /assets or /assets/app.js/, gives 500 instead.
TEST(PageServer, AnswersEveryPathRule) {
    const PageServer server = makeServer();
    const std::string html = "text/html; charset=utf-8";
    // Expected pages are made with insertIntoHead itself, so these rows show which answers carry
    // the bridge. Where exactly it goes is fixed by literal texts in
    // InsertsIntoTheHeadWhereverItIs.
    const std::string withBridge = insertIntoHead(kIndex, kBridge);
    // Two rows settle less obvious questions. POST with an upgrade gets 501 and not 405, so the
    // upgrade is looked at before the method. /assets/markup is HTML by its bytes but comes back
    // unchanged, so the bridge depends on the name index.html and not on the type.
    const std::vector<Row> rows = {
        // index.html, with the bridge, for the root and by name
        {"GET", "/", false, 200, html, withBridge},
        {"GET", "/index.html", false, 200, html, withBridge},
        {"GET", "//", false, 200, html, withBridge},
        {"GET", "/./", false, 200, html, withBridge},
        {"GET", "/assets/../index.html", false, 200, html, withBridge},
        {"GET", "/../../index.html", false, 200, html, withBridge},
        {"GET", "/%69ndex.html", false, 200, html, withBridge},
        // a folder's own index.html, also with the bridge
        {"GET", "/sub/", false, 200, html, insertIntoHead(kSubIndex, kBridge)},
        {"GET", "/sub/index.html", false, 200, html, insertIntoHead(kSubIndex, kBridge)},
        // files, typed by extension whatever the letter case
        {"GET", "/assets/app.js", false, 200, "text/javascript; charset=utf-8", "export const x = 1;\n"},
        {"GET", "/assets/style.css", false, 200, "text/css; charset=utf-8", "body{}"},
        {"GET", "/assets/logo.png", false, 200, "image/png", kPng},
        {"GET", "/assets/LOGO.PNG", false, 200, "image/png", kPng},
        {"GET", "/assets/fonts/nunito.woff2", false, 200, "font/woff2", ""},
        {"GET", "/name%20with%20space.txt", false, 200, "text/plain; charset=utf-8", "spaced"},
        // no extension: the first bytes decide
        {"GET", "/assets/blob", false, 200, "application/octet-stream", std::string("\x00\x01\x02\x03", 4)},
        {"GET", "/assets/notes", false, 200, "text/plain; charset=utf-8", "just some words\n"},
        {"GET", "/assets/markup", false, 200, html, "  <!DOCTYPE html><p>hi</p>"},
        // missing
        {"GET", "/missing.js", false, 404, "", ""},
        {"GET", "/assets/missing/", false, 404, "", ""},
        {"GET", "/assets/", false, 404, "", ""},
        {"GET", "/missing/index.html", false, 404, "", ""},
        // a folder without its closing slash, a file with one
        {"GET", "/assets", false, 500, "", ""},
        {"GET", "/assets/fonts", false, 500, "", ""},
        {"GET", "/assets/app.js/", false, 500, "", ""},
        {"GET", "/index.html/", false, 500, "", ""},
        // GET only; upgrades are not served at all
        {"POST", "/", false, 405, "", ""},
        {"PUT", "/assets/app.js", false, 405, "", ""},
        {"HEAD", "/", false, 405, "", ""},
        {"get", "/", false, 405, "", ""},
        {"GET", "/", true, 501, "", ""},
        {"POST", "/", true, 501, "", ""},
        // paths that do not decode
        {"GET", "/%zz", false, 400, "", ""},
        {"GET", "/index.html%", false, 400, "", ""},
        {"GET", "/index.html%00", false, 400, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(describe(row));
        const PageResponse response = server.serve({row.method, row.path, row.upgrade});
        EXPECT_EQ(response.status, row.status);
        if (!row.contentType.empty()) {
            EXPECT_EQ(response.contentType(), row.contentType);
        }
        // The font row leaves its body out and checks status and type alone.
        if (!row.body.empty()) {
            EXPECT_EQ(response.body, row.body);
        }
        // Holds for the error answers too: they carry a type and a length that fits their body.
        EXPECT_FALSE(response.contentType().empty());
        // The length must count the body as sent. For index.html that includes the inserted
        // bridge; the size of the stored file would cut the page short.
        EXPECT_EQ(response.header("content-length"), std::to_string(response.body.size()));
        if (row.status == 405) {
            EXPECT_EQ(response.header("Allow"), "GET");
        }
    }
}

TEST(PageServer, PutsTheBridgeAheadOfThePageScripts) {
    // The server is a temporary that is gone after this statement, so the response must not depend
    // on it for its body.
    const PageResponse response = makeServer().serve({"GET", "/", false});
    const auto bridge = response.body.find(kBridge);
    // Stops here if the bridge is missing, since npos is the largest position and the comparisons
    // below would mislead.
    ASSERT_NE(bridge, std::string::npos);
    EXPECT_LT(response.body.find("<head>"), bridge);
    // The bridge must come first in the document, so that it has run by the time the page's own
    // scripts start.
    EXPECT_LT(bridge, response.body.find("<script type=\"module\""));
    EXPECT_EQ(response.body.find(kBridge, bridge + 1), std::string::npos) << "inserted once";
}

// The text goes after the closing bracket of the first head tag, failing that after the html tag,
// failing that at the very front. The tag name must end where "head" ends, so <header> is passed
// over even when it comes before the real head.
TEST(PageServer, InsertsIntoTheHeadWhereverItIs) {
    struct Case {
        std::string html;
        std::string expected;
    };
    // In the last row the tag has no closing bracket and so offers no place behind it; the text
    // goes to the front, as if there were no head.
    const std::vector<Case> cases = {
        {"<html><head><title>t</title></head></html>", "<html><head>B<title>t</title></head></html>"},
        {"<HEAD>x", "<HEAD>Bx"},
        {"<head\n  data-a='1'>x", "<head\n  data-a='1'>Bx"},
        // <header> is not the head
        {"<html><body><header>h</header></body></html>", "<html>B<body><header>h</header></body></html>"},
        {"<header>h</header><head>x</head>", "<header>h</header><head>Bx</head>"},
        // without a head, after <html>; without either, first
        {"<html lang=en><script>s</script>", "<html lang=en>B<script>s</script>"},
        {"<script>s</script>", "B<script>s</script>"},
        {"", "B"},
        // an opening tag that never closes
        {"<head", "B<head"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(insertIntoHead(c.html, "B"), c.expected);
    }
}

// The page root is the folder that holds index.html, and its name is dropped from the paths:
// page/assets/app.js answers /assets/app.js. Two folders qualify here, and the one nearer the top
// wins, which leaves page/deeper as an ordinary subfolder.
TEST(PageServer, FindsThePageRootAmongEmbeddedFiles) {
    const EmbeddedFile embedded[] = {
        {"README.md", "not served"},          {"page/index.html", "<head></head>root"}, {"page/assets/app.js", "js"},
        {"page/deeper/index.html", "deeper"}, {"other/index.html.bak", "no"},
    };
    const PageServer server(PageFiles::fromEmbedded(embedded), "");
    EXPECT_EQ(server.serve({"GET", "/", false}).body, "<head></head>root");
    EXPECT_EQ(server.serve({"GET", "/assets/app.js", false}).body, "js");
    EXPECT_EQ(server.serve({"GET", "/deeper/", false}).body, "deeper");
    // Files outside the page root are not reachable, and the root folder's own name is no longer
    // part of a path, as the next line shows.
    EXPECT_EQ(server.serve({"GET", "/README.md", false}).status, 404);
    EXPECT_EQ(server.serve({"GET", "/page/index.html", false}).status, 404);
}

// A known extension decides without a look at the bytes, whatever its letter case. The bytes are
// consulted when there is no extension or an unknown one, as with a.unknown, which starts like a
// PNG.
TEST(ContentType, FromExtensionOrFirstBytes) {
    struct Case {
        std::string path;
        std::string bytes;
        std::string type;
    };
    // HTML is recognised by a tag after optional white space, and the tag name must be complete:
    // <div> counts, while <divx> and the unfinished <p are plain text. Among control bytes, tab,
    // line ends, form feed and escape still pass as text, but a zero byte or a vertical tab makes
    // the content binary. "form\x0c" and "feed" are separate literals because the letters of feed
    // are hex digits and would be read as part of the escape.
    const std::vector<Case> cases = {
        {"a.html", "", "text/html; charset=utf-8"},
        {"a.HTM", "", "text/html; charset=utf-8"},
        {"a.mjs", "", "text/javascript; charset=utf-8"},
        {"a.json", "", "application/json"},
        {"a.svg", "<svg/>", "image/svg+xml"},
        {"a.jpg", "", "image/jpeg"},
        {"a.jpeg", "", "image/jpeg"},
        {"a.webp", "", "image/webp"},
        {"a.ico", "", "image/x-icon"},
        {"a.woff", "", "font/woff"},
        {"a.ttf", "", "font/ttf"},
        {"a.wasm", "", "application/wasm"},
        {"a.mp3", "", "audio/mpeg"},
        {"a.ogg", "", "audio/ogg"},
        {"dir.v2/file", "plain", "text/plain; charset=utf-8"},  // a dot in a folder is no extension
        {"a.unknown", "\x89PNG\r\n\x1a\nrest", "image/png"},
        {"x", "GIF89a...", "image/gif"},
        {"x", "\xff\xd8\xff\xe0", "image/jpeg"},
        {"x", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
        {"x", "wOFF....", "font/woff"},
        {"x", "wOF2....", "font/woff2"},
        {"x", "PK\x03\x04....", "application/zip"},
        {"x", "%PDF-1.7", "application/pdf"},
        {"x", "\xef\xbb\xbfhello", "text/plain; charset=utf-8"},
        {"x", "\xfe\xffhi", "text/plain; charset=utf-16be"},
        {"x", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"x", "\n\t <HTML>", "text/html; charset=utf-8"},
        {"x", "<div>x</div>", "text/html; charset=utf-8"},
        {"x", "<!-- c -->", "text/html; charset=utf-8"},
        {"x", "<divx>", "text/plain; charset=utf-8"},
        {"x", "<p", "text/plain; charset=utf-8"},
        {"x", "", "text/plain; charset=utf-8"},
        {"x", "caf\xc3\xa9 ol\xc3\xa9", "text/plain; charset=utf-8"},
        {"x", std::string("a\0b", 3), "application/octet-stream"},
        {"x", "tab\tand\r\nlines\x1b", "text/plain; charset=utf-8"},
        {"x",
         "form\x0c"
         "feed",
         "text/plain; charset=utf-8"},
        {"x", "vertical\x0btab", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.bytes);
        EXPECT_EQ(contentType(c.path, c.bytes), c.type);
    }
}

// Checks both sides of the limit. In late the zero bytes are at offsets 512 and 513, just outside
// the window, so the text verdict stands. In early the zero is at offset 511, the last byte looked
// at, and makes it binary.
TEST(ContentType, SniffsOnlyTheFirst512Bytes) {
    // The explicit lengths keep the zero bytes, which would otherwise end the literal.
    const std::string late = std::string(512, 'a') + std::string("\0\0", 2);
    EXPECT_EQ(sniffContentType(late), "text/plain; charset=utf-8");
    const std::string early = std::string(511, 'a') + std::string("\0", 1);
    EXPECT_EQ(sniffContentType(early), "application/octet-stream");
}

}  // namespace
}  // namespace kestrune::shell
