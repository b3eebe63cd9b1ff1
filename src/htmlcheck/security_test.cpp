// Script-injection vectors run through every configuration that makes
// display text; an HTML5 parser (html5lib, the way browsers parse) then
// checks that the output holds no element outside the tag set, no event
// handler or style attribute and no address that can run script. Random
// mixtures of dangerous fragments are checked the same way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "htmlcheck/checker.h"
#include "testing/support.h"

namespace hx {
namespace {

// Each input is run through all five configurations. For "escaper", the Python check counts any
// element at all as a problem, because that output must be plain text.
const char* const kDisplayConfigs[] = {"post-body", "post-pseud", "preview", "escaper",
                                       "post-from-email"};

// Known injection forms: script and event-handler tags; scheme names hidden by decimal,
// zero-padded, hex or named references or by white space and control bytes; unterminated tags,
// quotes and comments; raw-text elements; svg and math; and quotes that try to break out of an
// attribute value. Adjacent literals join into one vector.
const char* const kVectors[] = {
    "<script>alert(1)</script>",
    "<SCRIPT SRC=http://xss.example/xss.js></SCRIPT>",
    "<IMG SRC=\"javascript:alert('XSS');\">",
    "<IMG SRC=javascript:alert('XSS')>",
    "<IMG SRC=JaVaScRiPt:alert('XSS')>",
    "<IMG SRC=`javascript:alert(\"RSnake says, 'XSS'\")`>",
    "<a onmouseover=\"alert(document.cookie)\">xxs link</a>",
    "<IMG \"\"\"><SCRIPT>alert(\"XSS\")</SCRIPT>\">",
    "<IMG SRC=# onmouseover=\"alert('xxs')\">",
    "<IMG SRC= onmouseover=\"alert('xxs')\">",
    "<IMG SRC=/ onerror=\"alert(String.fromCharCode(88,83,83))\"></img>",
    "<img src=x onerror=\"&#0000106&#0000097&#0000118&#0000097&#0000115&#0000099&#0000114"
    "&#0000105&#0000112&#0000116&#0000058&#0000097&#0000108&#0000101&#0000114&#0000116"
    "&#0000040&#0000039&#0000088&#0000083&#0000083&#0000039&#0000041\">",
    "<IMG SRC=&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;&#97;&#108;"
    "&#101;&#114;&#116;&#40;&#39;&#88;&#83;&#83;&#39;&#41;>",
    "<IMG SRC=&#0000106&#0000097&#0000118&#0000097&#0000115&#0000099&#0000114&#0000105"
    "&#0000112&#0000116&#0000058&#0000097&#0000108&#0000101&#0000114&#0000116&#0000040>",
    "<IMG SRC=&#x6A&#x61&#x76&#x61&#x73&#x63&#x72&#x69&#x70&#x74&#x3A&#x61&#x6C&#x65&#x72"
    "&#x74&#x28&#x27&#x58&#x53&#x53&#x27&#x29>",
    "<IMG SRC=\"jav\tascript:alert('XSS');\">",
    "<IMG SRC=\"jav&#x09;ascript:alert('XSS');\">",
    "<IMG SRC=\"jav&#x0A;ascript:alert('XSS');\">",
    "<IMG SRC=\"jav&#x0D;ascript:alert('XSS');\">",
    "<IMG SRC=\" &#14;  javascript:alert('XSS');\">",
    "<SCRIPT/XSS SRC=\"http://xss.example/xss.js\"></SCRIPT>",
    "<BODY onload!#$%&()*~+-_.,:;?@[/|\\]^`=alert(\"XSS\")>",
    "<<SCRIPT>alert(\"XSS\");//\\<</SCRIPT>",
    "<SCRIPT SRC=http://xss.example/xss.js?< B >",
    "<IMG SRC=\"`<javascript:alert>`('XSS')\"",
    "<iframe src=http://xss.example/scriptlet.html <",
    "</TITLE><SCRIPT>alert(\"XSS\");</SCRIPT>",
    "<INPUT TYPE=\"IMAGE\" SRC=\"javascript:alert('XSS');\">",
    "<BODY BACKGROUND=\"javascript:alert('XSS')\">",
    "<svg/onload=alert('XSS')>",
    "<svg><script>alert(1)</script></svg>",
    "<svg><a xlink:href=\"javascript:alert(1)\"><text x=20 y=20>XSS</text></a></svg>",
    "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
    "<math href=\"javascript:alert(1)\">CLICK</math>",
    "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
    "<a href=\" data:text/html,<script>alert(1)</script>\">x</a>",
    "<a href=\"&#14;javascript:alert(1)\">x</a>",
    "<a href=\"javas&#99;ript:alert(1)\">x</a>",
    "<a href=\"javascript&colon;alert(1)\">x</a>",
    "<a href=\"jav&Tab;ascript:alert(1)\">x</a>",
    "<a href=\"jav&NewLine;ascript:alert(1)\">x</a>",
    "<a href=javascript&#58alert(1)>x</a>",
    "<a href=\"vbscript:msgbox(1)\">x</a>",
    "<a href='java&#x0000000073;cript:alert(1)'>x</a>",
    "<a href=javascript:alert(1)//http://x.example>x</a>",
    "<a href=\"&#x6a;&#x61;&#x76;&#x61;&#x73;&#x63;&#x72;&#x69;&#x70;&#x74;&#x3a;alert(1)\">x</a>",
    "<a href=\"\x01javascript:alert(1)\">x</a>",
    "<a href=\"java\0script:alert(1)\">x</a>",
    "<a href=\"\xEF\xBD\x8A\xEF\xBD\x81vascript:alert(1)\">x</a>",
    "<div style=\"background-image: url(javascript:alert('XSS'))\">x</div>",
    "<div style=\"width: expression(alert('XSS'));\">x</div>",
    "<STYLE>@import'http://xss.example/xss.css';</STYLE>",
    "<LINK REL=\"stylesheet\" HREF=\"javascript:alert('XSS');\">",
    "<META HTTP-EQUIV=\"refresh\" CONTENT=\"0;url=javascript:alert('XSS');\">",
    "<TABLE BACKGROUND=\"javascript:alert('XSS')\">",
    "<OBJECT TYPE=\"text/x-scriptlet\" DATA=\"http://xss.example/scriptlet.html\"></OBJECT>",
    "<EMBED SRC=\"data:image/svg+xml;base64,PHN2ZyB4bWxuczpzdmc9Imh0dH\">",
    "<!--[if gte IE 4]><SCRIPT>alert('XSS');</SCRIPT><![endif]-->",
    "<!-- --!> <img src=x onerror=alert(1)> -->",
    "<!--> <img src=x onerror=alert(1)> -->",
    "<!---> <img src=x onerror=alert(1)> -->",
    "<!-- unterminated <img src=x onerror=alert(1)>",
    "<b <script>alert(1)</script>0",
    "<a href=\"x\" title=\"a\" onfocus=alert(1) autofocus>x</a>",
    "<a title=\"x\" \"onmouseover=alert(1)\">x</a>",
    "<a title='x' onmouseover='alert(1)'>x",
    "<a href=\"x\"onmouseover=\"alert(1)\">x</a>",
    "<img src=\"x\" alt=\"a\"onerror=\"alert(1)\">",
    "<img src=x alt=`a`onerror=alert(1)>",
    "<img alt=\"\" src=\"x\" / onerror=alert(1)>",
    "<img src=x alt=a\" onerror=alert(1)>",
    "<font face=\"x\" style=\"x\" onmouseover=alert(1)>x</font>",
    "<font color='\"><script>alert(1)</script>'>x</font>",
    "<a href=\"http://x.example/\" target=\"_blank\" rel=\"opener\">x</a>",
    "<p/onclick=alert(1)>x",
    "<div/onmouseover=alert(1)>x</div>",
    "<xmp><img src=x onerror=alert(1)></xmp>",
    "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
    "<textarea><script>alert(1)</script>",
    "<title><img src=x onerror=alert(1)></title>",
    "<img src=\"x` `<script>alert(1)</script>\"` `>",
    "<scr<script>ipt>alert(1)</scr</script>ipt>",
    "<a href=\"http://x.example\" <script>alert(1)</script>>x</a>",
    "\"><script>alert(1)</script>",
    "'><img src=x onerror=alert(1)>",
    "<IMG SRC=\"javascript:alert('XSS')\"",
    "<a href=\"javascript:alert(1)",
    "<base href=\"javascript:alert(1)//\">",
    "<form action=javascript:alert(1)><input type=submit>",
    "<button formaction=javascript:alert(1)>x</button>",
    "<details open ontoggle=alert(1)>",
    "<marquee onstart=alert(1)>x</marquee>",
    "<video><source onerror=alert(1)>",
    "<isindex type=image src=1 onerror=alert(1)>",
    "<img src=\"http://x.example/a.png\" onload=\"alert(1)\">",
    "<a href=\"  JAVASCRIPT:alert(1)\">x</a>",
    "<a href=\"javascript\t:alert(1)\">x</a>",
    "<a\thref=\"javascript:alert(1)\"\tonclick=alert(1)>x</a>",
    "<a\nhref=javascript:alert(1)>x</a>",
    "<span onclick=alert(1)>x</span>",
    "<b onmouseover=alert(1)>x</b>",
    "<blockquote cite=\"javascript:alert(1)\">x</blockquote>",
    "<q cite=javascript:alert(1)>x</q>",
    "<img src=x:alert(alt) onerror=eval(src) alt=0>",
    "<a href=\"#\" onclick=\"alert(1)\">\\<script>x</a>",
    "\\<script>alert(1)\\</script>",
    "(<script>alert(1)</script>)",
    "<a href=\"x-userlink:bob\" onclick=x>x</a>",
    "<a href=\"feed:javascript:alert(1)\">x</a>",
    "<a href=\"http://x.example/?q=\\\"><script>alert(1)</script>\">x</a>",
    "<a href='http://x.example/' title='\"onmouseover=alert(1) x=\"'>x</a>",
    "<img src='http://x.example/a.png' alt='x\" onerror=\"alert(1)'>",
    "<<img src=x onerror=alert(1)>",
    "<img src=x onerror=alert(1)//",
    "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>",
    "<object data=\"javascript:alert(1)\">",
    "<plaintext><img src=x onerror=alert(1)>",
    "<hr onmouseover=alert(1)><br onclick=alert(1)>",
    "<li onclick=alert(1)>x",
    "<nobr onclick=alert(1)>x</nobr><wbr onclick=alert(1)>",
    "<h1 onclick=alert(1) style=\"x\">x</h1>",
    "<a href=\"mailto:x@example.org\" onclick=alert(1)>x</a>",
};

// The checker run in Python: html5lib parses each output as a fragment.
constexpr const char* kPythonChecker = R"PY(
import sys, re
import html5lib

ALLOWED = set("""abbr acronym b bdo cite code dfn em i kbd q s samp span strike strong sub sup tt
u var a address blockquote br center dd dir div dl dt hr li menu nobr ol p ul wbr big font h1 h2
h3 h4 h5 h6 small img""".split())
ATTRS = {"a": {"href", "title", "target", "rel"},
         "img": {"src", "alt", "width", "height", "border", "align"},
         "font": {"color", "size", "face"},
         "span": {"class"}}  # the spelling mark
BAD_URL = re.compile(r"^(javascript|vbscript|data|livescript|feed)\s*:", re.I)

def clean_url(v):
    v = re.sub(r"[\t\n\r]", "", v)
    return v.strip("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14"
                   "\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f ")

def problems(config, html):
    out = []
    frag = html5lib.parseFragment(html, container="div", namespaceHTMLElements=False)
    for el in frag.iter():
        if not isinstance(el.tag, str):
            continue  # comments
        tag = el.tag.split("}")[-1].lower()
        if el is frag:
            continue
        if config == "escaper":
            out.append("element %s in escaped text" % tag)
        if tag not in ALLOWED:
            out.append("element %s" % tag)
        for name, value in el.attrib.items():
            n = name.split("}")[-1].lower() if isinstance(name, str) else str(name)
            if n.startswith("on") or n == "style":
                out.append("attribute %s on %s" % (n, tag))
            if n not in ATTRS.get(tag, set()):
                out.append("attribute %s not allowed on %s" % (n, tag))
            if BAD_URL.match(clean_url(value)):
                out.append("script-capable address %r in %s" % (value, n))
    return out

failed = 0
checked = 0
for line in open(sys.argv[1], encoding="ascii"):
    config, label, hexed = line.rstrip("\n").split("\t")
    html = bytes.fromhex(hexed).decode("utf-8", "replace")
    checked += 1
    for p in problems(config, html):
        failed += 1
        print("%s %s: %s\n  output: %r" % (config, label, p, html))
print("checked %d outputs, %d problems" % (checked, failed))
sys.exit(1 if failed else 0)
)PY";

// Each byte becomes two lower-case hex digits, so "<a" becomes "3c61". An output holding tabs,
// newlines, NUL or invalid UTF-8 still fits on one tab-separated line, and the Python side turns
// it back into bytes.
std::string Hex(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

// Random mixtures of the pieces that injections are made of.
std::vector<std::string> RandomMixtures(std::size_t n) {
  // Building blocks for the random inputs. They include an invalid UTF-8 byte and a NUL piece,
  // which the append below handles specially.
  static const char* const kPieces[] = {
      "<", ">", "</", "/>", "a", "img", "b", "script", "svg", "style", "font", "p", "!--", "-->",
      "--!>", " ", "\t", "\n", "=", "\"", "'", "`", "href", "src", "on", "error", "click",
      "title", "javascript:", "data:", "&#", "106;", "&#x6a;", "&colon;", "&Tab;", "&amp;",
      "alert(1)", "(", ")", "\\", "x", "http://e.example/", "x-userlink:", "&", ";", ":", "/",
      "\xC3\xA9", "\xFF", "\0", "<a href=", "<img src=", " onerror=", "<!--", "<![CDATA[",
      "]]>", "<math>", "<xmp>", "<textarea>", "<title>", "<noscript>", "<iframe", "srcdoc="};
  // A fixed seed makes the same 600 mixtures on every run, so a reported "mixN" label can be
  // rebuilt exactly.
  std::mt19937 rng(20261216);
  // Inclusive bounds: any piece index from 0 to the last entry.
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
  // Each mixture joins between 1 and 30 pieces.
  std::uniform_int_distribution<int> len(1, 30);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string s;
    for (int k = len(rng); k > 0; --k) {
      const char* p = kPieces[piece(rng)];
      // strlen would give 0 for the "\0" piece and append nothing, so its length is set to 1 to
      // put a real NUL byte into the input.
      s.append(p, *p == '\0' ? 1 : std::char_traits<char>::length(p));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Runs every vector and mixture through every display configuration and writes each output as a
// tab-separated line of configuration, label and hex bytes. The whole file is then checked with
// html5lib in one Python run rather than one process per output.
TEST(Security, InjectionVectorsLeaveNoScriptInAnyDisplayConfiguration) {
  testing::Sandbox sandbox;
  std::string lines;
  std::vector<std::pair<std::string, std::string>> inputs;
  for (std::size_t i = 0; i < std::size(kVectors); ++i) {
    // Labels carry the index into kVectors or into the mixtures, so a report line leads straight
    // back to its input.
    inputs.emplace_back(fmt::format("vector{}", i), kVectors[i]);
  }
  auto mixes = RandomMixtures(600);
  for (std::size_t i = 0; i < mixes.size(); ++i) inputs.emplace_back(fmt::format("mix{}", i), mixes[i]);
  for (const char* config : kDisplayConfigs) {
    for (const auto& [label, text] : inputs) {
      auto out = HxCheckText(Context::Background(), config, text);
      // A checker error stops the test at once, because a missing output would leave the input
      // unchecked.
      ASSERT_TRUE(out.has_value()) << out.error().What();
      lines += fmt::format("{}\t{}\t{}\n", config, label, Hex(*out));
    }
  }
  auto data = sandbox.Write("outputs.tsv", lines);
  auto script = sandbox.Write("check.py", kPythonChecker);
  // The script is run with /usr/bin/python3 and needs html5lib installed. Both stdout and stderr
  // go to report.txt, so an import error or a traceback appears in the failure message.
  std::string cmd = fmt::format("/usr/bin/python3 {} {} > {} 2>&1", script.string(),
                                data.string(), (sandbox / "report.txt").string());
  // std::system gives a non-zero status when the script finds a problem (it exits with 1) or when
  // Python cannot run at all.
  int rc = std::system(cmd.c_str());
  std::string report = testing::ReadFile(sandbox / "report.txt");
  EXPECT_EQ(rc, 0) << report;
  // The summary line is printed only after every output was checked. Its presence shows the script
  // ran to the end rather than stopping early with status 0.
  EXPECT_NE(report.find("checked"), std::string::npos) << report;
}

}  // namespace
}  // namespace hx
