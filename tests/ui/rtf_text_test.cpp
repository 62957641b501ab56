// The RTF reader behind the rich text control: which text it keeps, which groups it passes
// over, how it decodes escapes, and the formatting of its runs.
#include <gtest/gtest.h>

#include <string>

#include "ui/rtf_text.h"

namespace {

using ui::IsRtf;
using ui::ReadRtf;
using ui::RtfAlign;
using ui::RtfPlainText;

std::string Plain(const std::string& rtf) {
    return RtfPlainText(ReadRtf(rtf));
}

struct TextCase {
    std::string rtf;
    std::string text;
};

TEST(RtfText, KeepsBodyTextAndPassesOverEverythingElse) {
    const TextCase cases[] = {
        {R"({\rtf1\ansi Hello world})", "Hello world"},
        {R"({\rtf1 one\par two\line three\tab four})", "one\ntwo\nthree\tfour"},
        // line breaks of the file itself are no text
        {"{\\rtf1 one\r\ntwo\n}", "onetwo"},
        // the space after a control word belongs to it; the next one is text
        {R"({\rtf1\b  bold})", " bold"},
        {R"({\rtf1 \{braces\} and \\backslash})", "{braces} and \\backslash"},
        {R"({\rtf1 a\~b\_c\-d})", "a\u00A0b\u2011cd"},
        {R"({\rtf1 \emdash\endash\bullet\lquote\rquote\ldblquote\rdblquote})",
         "\u2014\u2013\u2022\u2018\u2019\u201C\u201D"},
        {R"({\rtf1{\fonttbl{\f0\fswiss Arial;}}{\colortbl;\red0\green0\blue0;}text})", "text"},
        {R"({\rtf1{\stylesheet{\s0 Normal;}}{\info{\title T}{\author A}}body})", "body"},
        {R"({\rtf1{\*\generator Writer 1.0;}{\*\unknown x}kept})", "kept"},
        {R"({\rtf1{\*\themedata 504b0304}{\*\colorschememapping 3c3f}{\*\latentstyles)"
         R"(\lsdstimax376{\lsdlockedexcept Normal;}}{\*\datastore 0105}end})",
         "end"},
        {R"({\rtf1{\field{\*\fldinst HYPERLINK "http://x"}{\fldrslt link}}})", "link"},
        {R"({\rtf1 a{\pict\pngblip 89504e47}b})", "ab"},
        // binary data may hold braces; its bytes are counted, not parsed
        {"{\\rtf1 a{\\object\\bin4 }{}}}b}", "ab"},
        {R"({\rtf1{\header page head}body{\footer foot}})", "body"},
        {R"({\rtf1\unknownword42 text\anotherone})", "text"},
        // hidden text is not shown
        {R"({\rtf1 shown{\v hidden\par}\v more\v0  again\plain})", "shown again"},
        // list numbers that the word processor writes as text for readers like this one
        {R"({\rtf1{\listtext 1.\tab}item{\*\pn\pnlvlbody{\pntxta .}}})", "1.\titem"},
        // a document cut short still gives its text
        {R"({\rtf1 cut {\b off)", "cut off"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, Plain(c.rtf)) << c.rtf;
    }
}

TEST(RtfText, DecodesUnicodeAndCodePageEscapes) {
    const TextCase cases[] = {
        // \uN is followed by \ucN fallback characters that are skipped
        {R"({\rtf1\uc2 \u12354\'82\'a0 end})", "\u3042 end"},
        {R"({\rtf1 \u12354?x})", "\u3042x"},  // \uc1 is the default
        {R"({\rtf1\uc0 \u12354 x})", "\u3042x"},
        // negative values stand for codes above 32767; two halves make one character
        {R"({\rtf1 \u-3913?})", "\uF0B7"},
        {R"({\rtf1\uc1 \u-10179?\u-8704?})", "\U0001F600"},
        {R"({\rtf1 \u-10179? x})", "\uFFFD x"},  // half of a pair alone
        // fallback skipping ends with the group
        {R"({\rtf1{\uc3\u12354}x})", "\u3042x"},
        {R"({\rtf1 caf\'e9 \'80 \'93q\'94})", "caf\u00E9 \u20AC \u201Cq\u201D"},
        // Shift_JIS bytes in a font of character set 128
        {R"({\rtf1{\fonttbl{\f0\froman\fcharset0 Times;}{\f1\fnil\fcharset128 Gothic;}})"
         R"(\f1 \'82\'a0\'82\'a2\f0  \'e9})",
         "\u3042\u3044 \u00E9"},
        {R"({\rtf1\ansicpg932 \'82\'a0})", "\u3042"},
        // a half of a double-byte character does not swallow what follows
        {R"({\rtf1\ansicpg932 \'82})", "\uFFFD"},
        // the font table's own names are never text, even in escapes
        {R"({\rtf1{\fonttbl{\f1\fcharset128 \'82\'6c\'82\'72;}}\f1 x})", "x"},
        // other character sets, an explicit code page of a font, and the document's page
        {R"({\rtf1{\fonttbl{\f0\fcharset204 Arial;}}\f0 \'cf\'f0\'e8})", "\u041F\u0440\u0438"},
        {R"({\rtf1{\fonttbl{\f0\fcharset0\cpg1253 Arial;}}\f0 \'e1})", "\u03B1"},
        {R"({\rtf1\ansicpg1250 \'9a})", "\u0161"},
        {R"({\rtf1\mac \'8e})", "\u00E9"},
        // the default font applies where no font is chosen, and again after \plain
        {R"({\rtf1\deff1{\fonttbl{\f0 A;}{\f1\fcharset128 B;}}\'82\'a0\f0 \plain\'82\'a0})",
         "\u3042\u3042"},
        // a page the C library does not know is read as Windows-1252
        {R"({\rtf1\ansicpg99999 \'e9})", "\u00E9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, Plain(c.rtf)) << c.rtf;
    }
}

TEST(RtfText, RunsCarryTheirFormatting) {
    const auto runs = ReadRtf(
        R"({\rtf1 a{\b b}c\i d\i0 e\ul f\ulnone g\fs28 h\plain i\qc j\pard k\qj l\b1 m\b0 n})");
    struct Expect {
        std::string text;
        bool bold, italic, underline;
        int halfPoints;
        RtfAlign align;
    };
    const Expect expected[] = {
        {"a", false, false, false, 0, RtfAlign::Left},
        {"b", true, false, false, 0, RtfAlign::Left},
        {"c", false, false, false, 0, RtfAlign::Left},
        {"d", false, true, false, 0, RtfAlign::Left},
        {"e", false, false, false, 0, RtfAlign::Left},
        {"f", false, false, true, 0, RtfAlign::Left},
        {"g", false, false, false, 0, RtfAlign::Left},
        {"h", false, false, false, 28, RtfAlign::Left},
        {"i", false, false, false, 0, RtfAlign::Left},
        {"j", false, false, false, 0, RtfAlign::Centre},
        {"k", false, false, false, 0, RtfAlign::Left},
        {"l", false, false, false, 0, RtfAlign::Justified},
        {"m", true, false, false, 0, RtfAlign::Justified},
        {"n", false, false, false, 0, RtfAlign::Justified},
    };
    ASSERT_EQ(std::size(expected), runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& e = expected[i];
        EXPECT_EQ(e.text, runs[i].text) << i;
        EXPECT_EQ(e.bold, runs[i].bold) << e.text;
        EXPECT_EQ(e.italic, runs[i].italic) << e.text;
        EXPECT_EQ(e.underline, runs[i].underline) << e.text;
        EXPECT_EQ(e.halfPoints, runs[i].halfPoints) << e.text;
        EXPECT_EQ(e.align, runs[i].align) << e.text;
    }
}

TEST(RtfText, ADocumentAsAWordProcessorSavesIt) {
    // The shape of the privacy policy documents: header, tables, body in \uN escapes with two
    // fallback bytes each, and the word processor's own trailing groups.
    const std::string doc =
        R"({\rtf1\adeflang1025\ansi\ansicpg1252\uc2\adeff0\deff0\deflang1033\deflangfe1041)"
        R"({\fonttbl{\f0\froman\fcharset0\fprq2{\*\panose 02020603050405020304}Times New Roman;})"
        R"({\f1\fmodern\fcharset128\fprq1{\*\panose 020b0609070205080204}\'82\'6c\'82\'72 )"
        R"(\'83\'53\'83\'56\'83\'62\'83\'4e{\*\falt MS Gothic};}})"
        R"({\colortbl;\red0\green0\blue0;}{\stylesheet{\ql \li0\ri0 \snext0 Normal;}})"
        R"({\*\rsidtbl \rsid1}{\info{\author x}{\creatim\yr2020}})"
        R"(\pard\plain \ltrpar\qc \f1\fs21\lang1041 {\b \u12503\'83\'76\u12521\'83\'89)"
        R"(\u12452\'83\'43\u12496\'83\'6f\u12471\'83\'56\u12540\'81\'5b}\par)"
        R"(\pard \ql {\u12513\'83\'81\u12540\'81\'5b\u12523\'83\'8b}\par)"
        R"({\*\themedata 504b030414000600}{\*\colorschememapping 3c3f786d6c})"
        R"({\*\latentstyles\lsdstimax376\lsdlockeddef0{\lsdlockedexcept \lsdqformat1 Normal;}})"
        R"({\*\datastore 01050000020000001800}})";
    EXPECT_EQ("\u30D7\u30E9\u30A4\u30D0\u30B7\u30FC\n\u30E1\u30FC\u30EB\n", Plain(doc));
    const auto runs = ReadRtf(doc);
    ASSERT_FALSE(runs.empty());
    EXPECT_TRUE(runs[0].bold);
    EXPECT_EQ(RtfAlign::Centre, runs[0].align);
    EXPECT_EQ(21, runs[0].halfPoints);
}

TEST(RtfText, DeepNestingNeitherCrashesNorLosesText) {
    std::string rtf = "{\\rtf1 ";
    for (int i = 0; i < 5000; ++i) {
        rtf += "{\\b ";
    }
    rtf += "deep";
    for (int i = 0; i < 5000; ++i) {
        rtf += "}";
    }
    rtf += " after}";
    EXPECT_EQ("deep after", Plain(rtf));
}

TEST(RtfText, RecognisesRtfByItsOpening) {
    const std::pair<std::string, bool> cases[] = {
        {R"({\rtf1\ansi x})", true}, {R"({\rtf)", true},    {"plain text", false},
        {R"( {\rtf1})", false},      {R"({\RTF1})", false}, {"", false},
    };
    for (const auto& [text, rtf] : cases) {
        EXPECT_EQ(rtf, IsRtf(text)) << text;
    }
}

}  // namespace
