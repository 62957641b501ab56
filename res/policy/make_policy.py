#!/usr/bin/env python3
"""Writes the two privacy-policy documents of the consent dialog as RTF.

privacy_policy_en.rtf and privacy_policy_ja.rtf are written next to this script, in the form a
word processor saves: a header (\\ansicpg1252, \\uc2, languages 1033 and 1041), font and colour
tables, style sheet, information group, the body, and the word processor's own trailing groups
(theme data, colour-scheme mapping, latent styles, data store). Every byte is 7-bit ASCII: the
Japanese text is written as \\uN escapes, each followed by its two Shift_JIS bytes as the
fallback that \\uc2 announces, and the Japanese font names as \\'xx escapes.

Each line of the files is one piece of the document as the program holds it (res/CMakeLists.txt
builds the lines into the program); lines break only between two RTF tokens, so the pieces
joined without line breaks read exactly as the file does. Run this again after changing a text
and commit its output. Only the Python standard library is used.
"""

import os

LINE_BYTES = 200

ENGLISH = [
    ("title", "VELQA Privacy Policy for User Registration"),
    ("para", "This policy explains how the maker of the VELQA diagnostic device (\u201cwe\u201d, "
             "\u201cus\u201d) handles the personal details that you send with the \u201cChange user "
             "info\u201d command of the VELQA update tool. Please read it before you send your "
             "details."),
    ("heading", "1. Which details we collect"),
    ("para", "When you register, or change what you registered, the update tool sends us:"),
    ("bullet", "your name;"),
    ("bullet", "the name of your company;"),
    ("bullet", "the name of the distributor from whom you bought your unit;"),
    ("bullet", "your postal address and postal code;"),
    ("bullet", "your phone number and fax number;"),
    ("bullet", "your e-mail address."),
    ("para", "With them we record the serial number of your unit, the language of the update tool "
             "and the date and time of your registration. The update tool sends these details only "
             "when you click \u201cOK\u201d in the registration form after you have accepted this "
             "policy; we do not collect them in any other way."),
    ("heading", "2. When and for what we use them"),
    ("para", "We use your details from the time you register, and only for these purposes:"),
    ("bullet", "to record you as the registered owner of your unit, so that we can confirm who you "
               "are when you ask us for support or service;"),
    ("bullet", "to send you e-mails about software updates for your unit, such as new versions of "
               "the diagnostic software, corrections and important notices;"),
    ("bullet", "to send you an e-mail that confirms your registration or a change of your details;"),
    ("bullet", "to answer your questions and to carry out repairs and warranty service;"),
    ("bullet", "to contact you about recalls or safety matters that concern your unit."),
    ("para", "We do not use your details for any other purpose, and we do not send you "
             "advertising on behalf of others."),
    ("heading", "3. How we protect them"),
    ("para", "We keep your details on servers with controlled access. Only the staff who need them "
             "for the purposes above can read them, and every access is recorded. We keep our "
             "systems up to date with security fixes and take technical and organisational "
             "measures against unauthorised access, loss, alteration and disclosure, which we "
             "review regularly. We keep your details only as long as the purposes above require, "
             "and delete them securely when they are no longer needed."),
    ("heading", "4. We do not pass them on"),
    ("para", "We do not sell, rent or otherwise pass on your details to outside parties. Companies "
             "that run our servers or send our e-mails for us handle them only on our behalf, "
             "under contracts that forbid any other use and oblige them to protect your details "
             "as we do. We disclose your details to an authority or a court only where the law "
             "requires it."),
    ("heading", "5. If your details are ever exposed"),
    ("para", "If we learn that your details have been read, lost or disclosed without "
             "authorisation, we tell you by e-mail at the address you registered, without undue "
             "delay and at the latest 72 hours after we learned of it: what happened, which of "
             "your details are affected, what we have done about it and what you can do to "
             "protect yourself. Where the law requires it, we also inform the competent "
             "authority."),
    ("heading", "6. How to stop the e-mails"),
    ("para", "You can stop the e-mails about software updates at any time: clear the check box "
             "\u201cReceive update news\u201d in the main window of the update tool before you click "
             "\u201cStart update\u201d or \u201cChange user info\u201d. Our service keeps the choice "
             "that your latest request carried and sends you no more update news from then on. "
             "The box is ticked again each time the tool starts, so clear it each time you use "
             "the tool. To receive the news again, leave the box ticked."),
    ("heading", "7. Seeing, correcting and deleting your details"),
    ("para", "You can correct your details at any time with \u201cChange user info\u201d. To learn "
             "which details we hold about you, or to have them deleted, contact your distributor "
             "or the support contact named in the user manual of your unit."),
    ("heading", "8. Changes to this policy"),
    ("para", "If we change this policy, the update tool shows the new version the next time you "
             "use \u201cChange user info\u201d. Details that you send after accepting it are handled "
             "under the new version."),
    ("question", "Do you agree to this privacy policy? Click \u201cAccept\u201d to agree and go on "
                 "to the registration form, or \u201cDeny\u201d to stop without sending any "
                 "details."),
]

JAPANESE = [
    ("title", "ユーザー登録における個人情報の取り扱いについて"),
    ("para", "VELQA診断機の製造元（以下「当社」といいます）は、VELQAアップデートツールの"
             "「登録内容変更」からお送りいただく個人情報を、以下のとおり取り扱います。"
             "ご登録の前に必ずお読みください。"),
    ("heading", "1. 収集する情報"),
    ("para", "ご登録または登録内容の変更の際、アップデートツールは次の情報を当社に送信します。"),
    ("item", "お名前"),
    ("item", "会社名"),
    ("item", "購入店名"),
    ("item", "郵便番号および住所"),
    ("item", "電話番号およびファックス番号"),
    ("item", "メールアドレス"),
    ("para", "あわせて、本体のシリアル番号、アップデートツールの表示言語、登録の日時を記録します。"
             "これらの情報は、本ポリシーに同意いただいたうえで登録フォームの「送信」ボタンを"
             "押された場合にのみ送信され、それ以外の方法で収集することはありません。"),
    ("blank", ""),
    ("heading", "2. 利用の目的と時期"),
    ("para", "当社は、ご登録の時点から、お預かりした情報を次の目的にのみ利用します。"),
    ("item", "お客様を本体の登録ユーザーとして記録し、サポートやサービスのご依頼の際に"
             "ご本人であることを確認するため"),
    ("item", "診断ソフトの新しいバージョン、修正、重要なお知らせなど、ソフトウェアアップデートに"
             "関するご案内をメールでお送りするため"),
    ("item", "ご登録や登録内容の変更を確認するメールをお送りするため"),
    ("item", "お問い合わせへの回答、修理および保証サービスのため"),
    ("item", "お使いの本体に関わるリコールや安全上の問題についてご連絡するため"),
    ("para", "これ以外の目的に利用することはなく、他社の広告をお送りすることもありません。"),
    ("heading", "3. 情報の保護"),
    ("para", "お預かりした情報は、アクセスを管理したサーバーに保管し、上記の目的のために必要な"
             "担当者だけが閲覧できます。閲覧はすべて記録されます。当社はシステムに最新の"
             "セキュリティ修正を適用し、不正アクセス、紛失、改ざん、漏えいを防ぐための技術的"
             "および組織的な措置を講じ、定期的に見直します。情報は上記の目的に必要な間だけ保管し、"
             "不要になった情報は確実に削除します。"),
    ("heading", "4. 第三者への提供"),
    ("para", "当社は、お客様の情報を第三者に販売、貸与、その他の方法で提供することはありません。"
             "当社に代わってサーバーの運用やメールの送信を行う委託先は、当社の目的以外での利用を"
             "禁じ、当社と同等の保護を義務づける契約のもとで、当社のためにのみ情報を取り扱います。"
             "法令に基づく場合に限り、裁判所または行政機関に情報を開示することがあります。"),
    ("heading", "5. 情報漏えいが発生した場合"),
    ("para", "お客様の情報が不正に閲覧、紛失、または開示されたことが判明した場合、当社は遅滞なく、"
             "遅くとも判明から72時間以内に、ご登録のメールアドレスあてに、発生した事態、"
             "対象となる情報、当社の対応、お客様ご自身で取れる対策をお知らせします。"
             "法令で定められている場合は、所管の機関にも報告します。"),
    ("heading", "6. メール配信の停止"),
    ("para", "ソフトウェアアップデートのご案内メールは、いつでも停止できます。アップデートツールの"
             "メイン画面で「アップデート案内」のチェックを外してから、「アップデートチェック」"
             "または「登録内容変更」を押してください。当社のサービスは最後にお送りいただいた"
             "設定を記録し、以後ご案内メールをお送りしません。チェックはツールを起動するたびに"
             "入った状態に戻りますので、停止を続ける場合は毎回チェックを外してください。"
             "再び受け取る場合は、チェックを入れたままお使いください。"),
    ("heading", "7. 登録内容の確認、訂正、削除"),
    ("para", "登録内容は「登録内容変更」からいつでも訂正できます。当社が保有する情報の開示や"
             "削除をご希望の場合は、購入店または取扱説明書に記載のサポート窓口までご連絡ください。"),
    ("heading", "8. 本ポリシーの変更"),
    ("para", "本ポリシーを変更した場合は、次に「登録内容変更」をお使いになる際に新しい内容を"
             "表示します。同意いただいた後にお送りいただく情報は、新しい内容に従って取り扱います。"),
    ("blank", ""),
    ("question", "以上の内容に同意いただけますか。同意いただける場合は「同意する」を押して"
                 "登録フォームへお進みください。「同意しない」を押した場合、情報は送信されません。"),
]


def hexdata(text):
    return text.encode("utf-8").hex()


def rtf_text(text, japanese):
    """Body text as RTF: ASCII as it is (with \\, { and } escaped), Windows-1252 characters as
    the word processor writes them, everything else as \\uN and two Shift_JIS fallback bytes."""
    named = {"\u2018": "\\lquote ", "\u2019": "\\rquote ", "\u201c": "\\ldblquote ",
             "\u201d": "\\rdblquote ", "\u2013": "\\endash ", "\u2014": "\\emdash "}
    out = []
    for ch in text:
        if ch in "\\{}":
            out.append("\\" + ch)
        elif ord(ch) < 0x80:
            out.append(ch)
        elif not japanese and ch in named:
            out.append(named[ch])
        elif not japanese:
            out.append("\\'%02x" % ch.encode("cp1252")[0])
        else:
            code = ord(ch)
            fallback = ch.encode("cp932")
            assert len(fallback) == 2, ch
            value = code if code < 0x8000 else code - 0x10000
            out.append("\\u%d" % value + "".join("\\'%02x" % b for b in fallback))
    return "".join(out)


def sjis_escapes(name):
    """A font name in Shift_JIS, every byte of a double-byte character as a \\'xx escape."""
    out = []
    for ch in name:
        encoded = ch.encode("cp932")
        out.append(ch if len(encoded) == 1 else "".join("\\'%02x" % b for b in encoded))
    return "".join(out)


def document(paragraphs, japanese):
    lang = "\\lang1041\\langfe1041\\langnp1041\\langfenp1041" if japanese else \
        "\\lang1033\\langfe1041\\langnp1033\\langfenp1041"
    body_font = 37 if japanese else 1
    head_font = 38 if japanese else 1
    body_size = 21 if japanese else 20
    parts = []
    add = parts.append
    add("{\\rtf1\\adeflang1025\\ansi\\ansicpg1252\\uc2\\adeff0\\deff0\\stshfdbch37\\stshfloch1"
        "\\stshfhich1\\stshfbi0\\deflang1033\\deflangfe1041\\themelang1033\\themelangfe1041"
        "\\themelangcs0")
    add("{\\fonttbl")
    add("{\\f0\\fbidi \\froman\\fcharset0\\fprq2{\\*\\panose 02020603050405020304}Times New Roman;}")
    add("{\\f1\\fbidi \\fswiss\\fcharset0\\fprq2{\\*\\panose 020b0604020202020204}Arial;}")
    add("{\\f3\\fbidi \\froman\\fcharset2\\fprq2{\\*\\panose 05050102010706020507}Symbol;}")
    if japanese:
        add("{\\f37\\fbidi \\froman\\fcharset128\\fprq1{\\*\\panose 02020609040205080304}"
            + sjis_escapes("ＭＳ 明朝") + "{\\*\\falt MS Mincho};}")
        add("{\\f38\\fbidi \\fmodern\\fcharset128\\fprq1{\\*\\panose 020b0609070205080204}"
            + sjis_escapes("ＭＳ ゴシック") + "{\\*\\falt MS Gothic};}")
        add("{\\f39\\fbidi \\froman\\fcharset128\\fprq1{\\*\\panose 02020609040205080304}"
            "@" + sjis_escapes("ＭＳ 明朝") + ";}")
    add("}")
    add("{\\colortbl;\\red0\\green0\\blue0;\\red0\\green0\\blue255;\\red0\\green255\\blue255;"
        "\\red0\\green255\\blue0;\\red255\\green0\\blue255;\\red255\\green0\\blue0;"
        "\\red255\\green255\\blue0;\\red255\\green255\\blue255;\\red31\\green43\\blue58;}")
    add("{\\*\\defchp \\f%d\\fs%d\\kerning2\\loch\\af%d\\hich\\af%d\\dbch\\af37 }"
        % (body_font, body_size, body_font, body_font))
    add("{\\*\\defpap \\ql \\li0\\ri0\\widctlpar\\wrapdefault\\aspalpha\\aspnum\\faauto"
        "\\adjustright\\rin0\\lin0\\itap0 }")
    add("\\noqfpromote ")
    add("{\\stylesheet{\\ql \\li0\\ri0\\sa120\\widctlpar\\wrapdefault\\aspalpha\\aspnum\\faauto"
        "\\adjustright\\rin0\\lin0\\itap0 \\rtlch\\fcs1 \\af0\\afs%d\\alang1025 \\ltrch\\fcs0 "
        "\\f%d\\fs%d%s\\cgrid \\snext0 \\sqformat \\spriority0 Normal;}" % (body_size, body_font,
                                                                            body_size, lang))
    add("{\\s1\\ql \\li0\\ri0\\sb240\\sa120\\keepn\\widctlpar\\wrapdefault\\aspalpha\\aspnum"
        "\\faauto\\outlinelevel0\\adjustright\\rin0\\lin0\\itap0 \\rtlch\\fcs1 \\ab\\af0\\afs24 "
        "\\ltrch\\fcs0 \\b\\f%d\\fs24%s \\sbasedon0 \\snext0 \\slink15 \\sqformat \\spriority9 "
        "heading 1;}" % (head_font, lang))
    add("{\\*\\cs10 \\additive \\ssemihidden \\sunhideused \\spriority1 Default Paragraph Font;}")
    add("{\\*\\cs15 \\additive \\rtlch\\fcs1 \\ab\\af0\\afs24 \\ltrch\\fcs0 \\b\\f%d\\fs24 "
        "\\sbasedon10 \\slink1 \\slocked \\spriority9 Heading 1 Char;}}" % head_font)
    add("{\\*\\listtable{\\list\\listtemplateid1028\\listhybrid{\\listlevel\\levelnfc23\\levelnfcn23"
        "\\leveljc0\\leveljcn0\\levelfollow0\\levelstartat1\\levelspace0\\levelindent0"
        "{\\leveltext\\leveltemplateid67698689\\'01\\u-3913 ?;}{\\levelnumbers;}\\f3\\fbias0 "
        "\\fi-360\\li720\\lin720 }{\\listname ;}\\listid1}}")
    add("{\\*\\listoverridetable{\\listoverride\\listid1\\listoverridecount0\\ls1}}")
    add("{\\*\\rsidtbl \\rsid1055746\\rsid3420081\\rsid9961210}")
    add("{\\mmathPr\\mmathFont34\\mbrkBin0\\mbrkBinSub0\\msmallFrac0\\mdispDef1\\mlMargin0"
        "\\mrMargin0\\mdefJc1\\mwrapIndent1440\\mintLim0\\mnaryLim1}")
    add("{\\info{\\title %s}{\\author VELQA}{\\operator VELQA}{\\creatim\\yr2024\\mo3\\dy18\\hr10"
        "\\min5}{\\revtim\\yr2024\\mo3\\dy18\\hr16\\min42}{\\version4}{\\edmins96}{\\nofpages2}"
        "{\\nofwords%d}{\\nofchars%d}{\\*\\company VELQA}{\\nofcharsws%d}{\\vern57}}"
        % ("VELQA Privacy Policy", sum(len(t.split()) for _, t in paragraphs),
           sum(len(t) for _, t in paragraphs), sum(len(t) for _, t in paragraphs)))
    add("{\\*\\xmlnstbl {\\xmlns1 http://schemas.microsoft.com/office/word/2003/wordml}}")
    add("\\paperw11906\\paperh16838\\margl1701\\margr1701\\margt1985\\margb1701\\gutter0\\ltrsect ")
    add("\\deftab840\\widowctrl\\ftnbj\\aenddoc\\trackmoves0\\trackformatting1\\donotembedsysfont0"
        "\\relyonvml0\\donotembedlingdata1\\grfdocevents0\\validatexml0\\showplaceholdtext0"
        "\\ignoremixedcontent0\\saveinvalidxml0\\showxmlerrors0\\jcompress\\viewkind1\\viewscale100"
        "\\rsidroot1055746 ")
    add("\\fet0{\\*\\wgrsid\\wgrsidtbl}\\ilfomacatclnup0\\ltrpar \\sectd \\ltrsect\\linex0"
        "\\headery851\\footery992\\colsx425\\endnhere\\sectlinegrid360\\sectdefaultcl"
        "\\sectrsid3420081\\sftnbj ")
    add("{\\*\\pnseclvl1\\pnucrm\\pnstart1\\pnindent720\\pnhang {\\pntxta .}}")
    add("{\\*\\pnseclvl2\\pnucltr\\pnstart1\\pnindent720\\pnhang {\\pntxta .}}")

    plain = "\\rtlch\\fcs1 \\af0\\afs%d\\alang1025 \\ltrch\\fcs0 \\f%d\\fs%d%s\\cgrid " % (
        body_size, body_font, body_size, lang)
    pard = ("\\pard\\plain \\ltrpar\\%s \\li0\\ri0\\sa120\\widctlpar\\wrapdefault\\aspalpha"
            "\\aspnum\\faauto\\adjustright\\rin0\\lin0\\itap0\\pararsid3420081 ")
    chars = "\\rtlch\\fcs1 \\af0 \\ltrch\\fcs0 "
    if japanese:
        chars += "\\hich\\af37\\dbch\\af37\\loch\\f37 "
    for kind, text in paragraphs:
        body = rtf_text(text, japanese)
        if kind == "title":
            add(pard % "qc" + plain + "{" + chars + "\\b\\fs28\\insrsid3420081 " + body + "}")
            add("{" + chars + "\\b\\fs28\\insrsid3420081 \\par }")
        elif kind == "heading":
            add("\\pard\\plain \\ltrpar\\s1\\ql \\li0\\ri0\\sb240\\sa120\\keepn\\widctlpar"
                "\\wrapdefault\\aspalpha\\aspnum\\faauto\\outlinelevel0\\adjustright\\rin0\\lin0"
                "\\itap0\\pararsid3420081 \\rtlch\\fcs1 \\ab\\af0\\afs24 \\ltrch\\fcs0 \\b\\f%d"
                "\\fs24%s " % (head_font, lang))
            add("{\\rtlch\\fcs1 \\ab\\af0 \\ltrch\\fcs0 \\insrsid9961210 " + body + "}")
            add("{\\rtlch\\fcs1 \\ab\\af0 \\ltrch\\fcs0 \\insrsid9961210 \\par }")
        elif kind == "bullet":
            add("{\\listtext\\pard\\plain\\ltrpar \\rtlch\\fcs1 \\af0\\afs%d \\ltrch\\fcs0 \\f3"
                "\\fs%d\\insrsid9961210 \\loch\\af3\\dbch\\af37\\hich\\f3 \\'b7\\tab}"
                % (body_size, body_size))
            add("\\pard\\plain \\ltrpar\\ql \\fi-360\\li720\\ri0\\sa60\\widctlpar\\wrapdefault"
                "\\aspalpha\\aspnum\\faauto\\ls1\\adjustright\\rin0\\lin720\\itap0"
                "\\pararsid9961210 " + plain)
            add("{" + chars + "\\insrsid9961210 " + body + "}")
            add("{" + chars + "\\insrsid9961210 \\par }")
        elif kind == "item":
            add(pard % "ql" + plain + "{" + chars + "\\insrsid9961210 " + rtf_text("・", True)
                + body + "}")
            add("{" + chars + "\\insrsid9961210 \\par }")
        elif kind == "blank":
            add(pard % "ql" + plain + "{" + chars + "\\insrsid9961210 \\par }")
        elif kind == "question":
            add(pard % "ql" + plain + "{" + chars + "\\b\\insrsid1055746 " + body + "}")
            add("{" + chars + "\\b\\insrsid1055746 \\par }")
        else:
            add(pard % "qj" + plain + "{" + chars + "\\insrsid3420081 " + body + "}")
            add("{" + chars + "\\insrsid3420081 \\par }")

    theme = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
             '<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
             'name="VELQA"><a:themeElements><a:clrScheme name="VELQA"><a:dk1><a:srgbClr '
             'val="000000"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1><a:dk2><a:srgbClr '
             'val="1F2B3A"/></a:dk2><a:lt2><a:srgbClr val="ECF0F1"/></a:lt2></a:clrScheme>'
             '<a:fontScheme name="VELQA"><a:majorFont><a:latin typeface="Arial"/></a:majorFont>'
             '<a:minorFont><a:latin typeface="Arial"/></a:minorFont></a:fontScheme>'
             '</a:themeElements></a:theme>')
    add("{\\*\\themedata " + hexdata(theme) + "}")
    mapping = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
               '<a:clrMap xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
               'bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" '
               'accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" '
               'hlink="hlink" folHlink="folHlink"/>')
    add("{\\*\\colorschememapping " + hexdata(mapping) + "}")
    latent = ["Normal", "heading 1", "heading 2", "heading 3", "Title", "Subtitle", "Strong",
              "Emphasis", "List Paragraph", "Quote", "Intense Quote", "TOC Heading"]
    add("{\\*\\latentstyles\\lsdstimax376\\lsdlockeddef0\\lsdsemihiddendef0\\lsdunhideuseddef0"
        "\\lsdqformatdef0\\lsdprioritydef99{\\lsdlockedexcept "
        + "".join("\\lsdqformat1 \\lsdpriority%d \\lsdlocked0 %s;" % (i, name)
                  for i, name in enumerate(latent)) + "}}")
    store = "VELQA document store, version 1.0" + "\0" * 31
    add("{\\*\\datastore " + hexdata(store) + "}")
    add("}")
    return "".join(parts)


def tokens(rtf):
    """Splits RTF into tokens; a line may break between any two of them."""
    i = 0
    while i < len(rtf):
        c = rtf[i]
        if c == "\\" and i + 1 < len(rtf):
            n = rtf[i + 1]
            if n.isalpha():
                j = i + 1
                while j < len(rtf) and rtf[j].isalpha():
                    j += 1
                if j < len(rtf) and rtf[j] == "-" and j + 1 < len(rtf) and rtf[j + 1].isdigit():
                    j += 1
                while j < len(rtf) and rtf[j].isdigit():
                    j += 1
                if j < len(rtf) and rtf[j] == " ":
                    j += 1
                yield rtf[i:j]
                i = j
            elif n == "'":
                yield rtf[i:i + 4]
                i += 4
            else:
                yield rtf[i:i + 2]
                i += 2
        else:
            yield c
            i += 1


def lines(rtf):
    out = [""]
    for token in tokens(rtf):
        if out[-1] and len(out[-1]) + len(token) > LINE_BYTES:
            out.append("")
        out[-1] += token
    return out


def write(path, rtf, blank_after=()):
    text = lines(rtf)
    assert all(len(line) <= LINE_BYTES for line in text)
    with open(path, "w", encoding="ascii", newline="\r\n") as f:
        for number, line in enumerate(text):
            f.write(line + "\n")
            if number in blank_after:
                f.write("\n")  # an empty piece, passed over when the document is read


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    write(os.path.join(here, "privacy_policy_en.rtf"), document(ENGLISH, False))
    ja = document(JAPANESE, True)
    count = len(lines(ja))
    write(os.path.join(here, "privacy_policy_ja.rtf"), ja, blank_after=(count // 3, 2 * count // 3))


if __name__ == "__main__":
    main()
