/*
 * Checks coerce_patient, which rewrites the head of a foreign data set, up to and including the
 * patient module, so that it carries a local PatientIdentity. The rest passes through unchanged.
 * Test data sets are written with ElementWriter in three syntaxes and read back with
 * walk_data_set, which reports only top-level values. The streaming overload reads from a source
 * and returns the new head with the number of bytes it replaces; the whole-buffer overload returns
 * the full data set. walk_texts and texts_need_utf8 settle the character set, and
 * check_patient_identity checks an identity on its own.
 */
#include "dicom/patient_coercion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/byte_order.hpp"
#include "dicom/element_writer.hpp"

namespace dederu::dicom {
namespace {

// Timestamp of the coercion; it is later found verbatim in the rewritten head.
constexpr std::string_view when = "20261213150000+0000";

struct Syntax {
  const char* name;
  // Read with the names: the first flag means explicit VR, the second big endian.
  WalkSyntax walk;
};
const std::vector<Syntax> syntaxes{{"explicit little endian", {true, false}},
                                   {"implicit little endian", {false, false}},
                                   {"explicit big endian", {true, true}}};

// A foreign image's data set: a head with the patient module, then a tail that must
// go out untouched (pixel data).
struct DataSet {
  Bytes head;
  Bytes tail;
  Bytes whole() const {
    Bytes out = head;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
};

// Elements go in ascending tag order. with_group_length adds (0010,0000) UL holding 42.
// other_ids_undefined adds an undefined-length sequence at (0010,1002) with one OLD-1 item, closed
// by the sequence end tag and a zero length.
DataSet foreign(WalkSyntax syntax, bool with_group_length = false,
                bool other_ids_undefined = false) {
  const ElementWriter w(syntax);
  DataSet ds;
  w.text(ds.head, make_tag(0x0008, 0x0005), "CS", "ISO_IR 100");
  w.text(ds.head, make_tag(0x0008, 0x0018), "UI", "1.2.3.4");
  if (with_group_length) {
    w.header(ds.head, make_tag(0x0010, 0x0000), "UL", 4);
    append_uint<std::uint32_t>(ds.head, 42, byte_order(syntax));
  }
  w.text(ds.head, make_tag(0x0010, 0x0010), "PN", "Muster^Max");
  w.text(ds.head, make_tag(0x0010, 0x0020), "LO", "4711");
  w.text(ds.head, make_tag(0x0010, 0x0021), "LO", "KH-NORD");
  if (other_ids_undefined) {
    w.header(ds.head, make_tag(0x0010, 0x1002), "SQ", undefined_value_length);
    Bytes item;
    w.text(item, make_tag(0x0010, 0x0020), "LO", "OLD-1");
    w.item(ds.head, item);
    w.tag(ds.head, sequence_end_tag);
    w.u32(ds.head, 0);
  }
  w.text(ds.head, make_tag(0x0020, 0x000D), "UI", "1.2.3");
  // Only pixel data forms the tail, so head.size() is what the streaming overload must report as
  // replaced.
  w.header(ds.tail, make_tag(0x7FE0, 0x0010), "OW", 8);
  for (std::uint8_t b = 1; b <= 8; ++b) ds.tail.push_back(b);
  return ds;
}

std::map<std::uint32_t, Bytes> top_level(ByteView data, WalkSyntax syntax) {
  SpanSource source(data);
  auto found =
      walk_data_set(source, syntax,
                    {make_tag(0x0008, 0x0005), make_tag(0x0008, 0x0018), make_tag(0x0010, 0x0000),
                     make_tag(0x0010, 0x0010), make_tag(0x0010, 0x0020), make_tag(0x0010, 0x0021),
                     make_tag(0x0010, 0x1002), make_tag(0x0020, 0x000D), make_tag(0x0400, 0x0561),
                     pixel_data_tag});
  EXPECT_TRUE(found.has_value()) << found.error();
  return found.value_or(std::map<std::uint32_t, Bytes>{});
}

// Strips the trailing space or NUL padding of even-length values before comparing.
std::string text(const std::map<std::uint32_t, Bytes>& values, std::uint32_t tag) {
  const auto it = values.find(tag);
  if (it == values.end()) return "<none>";
  std::string out(it->second.begin(), it->second.end());
  while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
  return out;
}

bool contains(ByteView haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

TEST(PatientCoercion, only_the_head_changes_and_the_tail_follows_untouched) {
  // The ID and name change and no issuer is given. The name is UTF-8 and must come out in the
  // file's declared ISO_IR 100.
  const PatientIdentity local{"P-000318", std::nullopt, "M\xc3\xbcller^Hans", std::nullopt,
                              std::nullopt};
  for (const auto& s : syntaxes) {
    const auto ds = foreign(s.walk);
    const auto whole = ds.whole();
    SpanSource source(whole);
    // The source is read only up to the tail, so HeldTexts supplies the declared character set.
    auto head = coerce_patient(source, s.walk, local, when, HeldTexts{.declared = "ISO_IR 100"});
    ASSERT_TRUE(head.has_value()) << s.name << ": " << head.error();
    EXPECT_EQ(head->replaced, ds.head.size()) << s.name;
    // The source is left where the untouched part begins.
    EXPECT_EQ(source.remaining(), ds.tail.size()) << s.name;

    auto out = coerce_patient(ds.whole(), s.walk, local, when);
    ASSERT_TRUE(out.has_value()) << s.name;
    // Comparing from the back shows that the tail forms the output's last bytes, whatever length
    // the new head has.
    ASSERT_TRUE(std::equal(ds.tail.rbegin(), ds.tail.rend(), out->rbegin())) << s.name;
    const auto values = top_level(*out, s.walk);
    EXPECT_EQ(text(values, make_tag(0x0010, 0x0020)), "P-000318") << s.name;
    // The name in the file's own Latin-1.
    EXPECT_EQ(text(values, make_tag(0x0010, 0x0010)), "M\xfcller^Hans") << s.name;
    // The ID changes and no issuer is given, so the old issuer leaves the top level.
    EXPECT_EQ(text(values, make_tag(0x0010, 0x0021)), "<none>") << s.name;
    EXPECT_EQ(text(values, make_tag(0x0008, 0x0018)), "1.2.3.4") << s.name;
    EXPECT_EQ(text(values, make_tag(0x0020, 0x000D)), "1.2.3") << s.name;
    // The sequences hold the old values (the walk hands out no sequence's value).
    const ByteView head_out = ByteView(*out).first(out->size() - ds.tail.size());
    // The list mixes the old values with the texts the coercion records about itself, the when
    // timestamp among them.
    for (std::string_view kept : {"4711", "KH-NORD", "Muster^Max", "TARVOLIN DEDERU", "COERCE",
                                  "20261213150000+0000", "TEXT"}) {
      EXPECT_TRUE(contains(head_out, kept)) << s.name << ": " << kept;
    }
  }
}

TEST(PatientCoercion, a_data_set_already_under_the_identity_keeps_its_bytes) {
  for (const auto& s : syntaxes) {
    const auto ds = foreign(s.walk);
    // ID, issuer and name equal those of foreign(), and the absent birth date and sex ask for
    // nothing, so nothing is rewritten.
    const PatientIdentity same{"4711", "KH-NORD", "Muster^Max", std::nullopt, std::nullopt};
    auto out = coerce_patient(ds.whole(), s.walk, same, when);
    ASSERT_TRUE(out.has_value()) << s.name;
    EXPECT_EQ(*out, ds.whole()) << s.name;
  }
}

TEST(PatientCoercion, group_lengths_go_and_open_sequences_get_their_item_before_the_end) {
  for (const auto& s : syntaxes) {
    const auto ds = foreign(s.walk, true, true);
    // (0010,0000) holds the byte count of group 0010, and the new ID changes that count; the test
    // checks the element is gone.
    auto out = coerce_patient(ds.whole(), s.walk, PatientIdentity{"P-1", {}, {}, {}, {}}, when);
    ASSERT_TRUE(out.has_value()) << s.name << ": " << out.error();
    const auto values = top_level(*out, s.walk);
    EXPECT_FALSE(values.contains(make_tag(0x0010, 0x0000))) << s.name;
    // The new item follows the old one inside Other Patient IDs, before the Original
    // Attributes Sequence.
    const std::string_view bytes(reinterpret_cast<const char*>(out->data()), out->size());
    const auto old_item = bytes.find("OLD-1");
    // The top-level ID is now P-1, so the first 4711 is the foreign identity inside Other Patient
    // IDs.
    const auto new_item = bytes.find("4711");
    ASSERT_NE(old_item, std::string_view::npos) << s.name;
    EXPECT_LT(old_item, new_item) << s.name;
    EXPECT_LT(new_item, bytes.find("TARVOLIN DEDERU")) << s.name;
  }
}

TEST(PatientCoercion, data_sets_that_cannot_be_rewritten_are_refused_with_a_text) {
  const WalkSyntax le{true, false};
  const ElementWriter w(le);
  struct Case {
    const char* name;
    Bytes data;
    PatientIdentity identity;
    std::string error;
  };
  Bytes out_of_order;
  w.text(out_of_order, make_tag(0x0010, 0x0020), "LO", "4711");
  w.text(out_of_order, make_tag(0x0010, 0x0010), "PN", "A^B");
  Bytes large;
  // A private 9 MiB OB element before group 0010 puts the patient data beyond the 8 MiB the head
  // may span.
  w.header(large, make_tag(0x0009, 0x1010), "OB", 9 * 1024 * 1024);
  large.resize(large.size() + 9 * 1024 * 1024);
  Bytes japanese;
  // A declared set the program cannot write the new name in.
  w.text(japanese, make_tag(0x0008, 0x0005), "CS", "\\ISO 2022 IR 87");
  w.text(japanese, make_tag(0x0010, 0x0010), "PN", "A^B");
  // Each refusal has its own text. The Latin-1 file is refused only because its texts would first
  // have to be rewritten in UTF-8, while the ISO 2022 file cannot take the name at all.
  const std::vector<Case> cases{
      {"name outside a set the program cannot write", japanese,
       PatientIdentity{"1", {}, "\xce\xa9mega", {}, {}},
       "Patientendaten lassen sich nicht umschreiben: „\xce\xa9mega“ passt nicht in den "
       "Zeichensatz \\ISO 2022 IR 87 der Datei"},
      {"name outside Latin-1, the texts not yet in UTF-8", foreign(le).whole(),
       PatientIdentity{"1", {}, "\xce\xa9mega", {}, {}},
       "Patientendaten lassen sich nicht umschreiben: die Texte der Datei müssen erst nach "
       "UTF-8 umgeschrieben werden"},
      {"elements out of order", out_of_order, PatientIdentity{"1", {}, {}, {}, {}},
       "Patientendaten lassen sich nicht umschreiben: Element (0010,0010) steht hinter "
       "(0010,0020): die Elemente des Datensatzes sind nicht aufsteigend geordnet"},
      {"head too long", large, PatientIdentity{"1", {}, {}, {}, {}},
       "Patientendaten lassen sich nicht umschreiben: mehr als 8 MiB vor den Patientendaten"},
  };
  for (const auto& c : cases) {
    // Every case uses explicit little endian.
    auto out = coerce_patient(c.data, le, c.identity, when);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
}

// Steps one byte past each match's start, so overlapping matches are counted too.
std::size_t count(ByteView haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto it = haystack.begin();
       (it = std::search(it, haystack.end(), needle.begin(), needle.end())) != haystack.end();
       ++it) {
    ++n;
  }
  return n;
}

// A foreign image whose issuer is named in full: issuer, type of ID and the
// qualifiers that carry the hospital's OID.
Bytes with_issuer_trio(WalkSyntax syntax) {
  const ElementWriter w(syntax);
  Bytes out;
  w.text(out, make_tag(0x0008, 0x0005), "CS", "ISO_IR 100");
  w.text(out, make_tag(0x0010, 0x0010), "PN", "Muster^Max");
  w.text(out, make_tag(0x0010, 0x0020), "LO", "4711");
  w.text(out, make_tag(0x0010, 0x0021), "LO", "KH-NORD");
  // The type of ID and the one-item qualifiers sequence go with the issuer; the test counts the
  // OID text in that item.
  w.text(out, make_tag(0x0010, 0x0022), "CS", "RFID");
  Bytes qualifiers;
  w.text(qualifiers, make_tag(0x0040, 0x0032), "UT", "1.2.276.0.7230010.99");
  w.text(qualifiers, make_tag(0x0040, 0x0033), "CS", "ISO");
  w.sequence(out, make_tag(0x0010, 0x0024), std::span(&qualifiers, 1));
  w.text(out, make_tag(0x0020, 0x000D), "UI", "1.2.3");
  return out;
}

TEST(PatientCoercion, the_issuer_its_type_and_qualifiers_change_together) {
  struct Case {
    const char* name;
    PatientIdentity identity;
    bool changed;
    const char* issuer;  // the issuer that goes out, "<none>" for none
  };
  // An empty issuer means the local patient has none, so even the same ID counts as a change.
  // std::nullopt means no issuer was given, so the same ID leaves the bytes alone.
  const std::vector<Case> cases{
      {"new ID, no issuer given", {"P-1", std::nullopt, {}, {}, {}}, true, "<none>"},
      {"new ID, empty issuer", {"P-1", "", {}, {}, {}}, true, "<none>"},
      {"same ID, empty issuer: a local patient without one",
       {"4711", "", {}, {}, {}},
       true,
       "<none>"},
      {"new ID and issuer", {"P-1", "PRAXIS", {}, {}, {}}, true, "PRAXIS"},
      {"same ID, another issuer", {"4711", "PRAXIS", {}, {}, {}}, true, "PRAXIS"},
      {"new ID of the same issuer", {"P-1", "KH-NORD", {}, {}, {}}, true, "KH-NORD"},
      {"same ID, no issuer given", {"4711", std::nullopt, {}, {}, {}}, false, "KH-NORD"},
      {"same ID and issuer", {"4711", "KH-NORD", {}, {}, {}}, false, "KH-NORD"},
  };
  for (const auto& s : syntaxes) {
    const auto in = with_issuer_trio(s.walk);
    for (const auto& c : cases) {
      const auto label = std::string(s.name) + ", " + c.name;
      auto out = coerce_patient(in, s.walk, c.identity, when);
      ASSERT_TRUE(out.has_value()) << label << ": " << out.error();
      // Unchanged identities must give back the input byte for byte.
      if (!c.changed) {
        EXPECT_EQ(*out, in) << label;
        continue;
      }
      SpanSource source(*out);
      auto values = walk_data_set(source, s.walk,
                                  {make_tag(0x0010, 0x0021), make_tag(0x0010, 0x0022),
                                   make_tag(0x0010, 0x0024), make_tag(0x0010, 0x1002)});
      ASSERT_TRUE(values.has_value()) << label << ": " << values.error();
      EXPECT_EQ(text(*values, make_tag(0x0010, 0x0021)), c.issuer) << label;
      // Once anything changes, the old type of ID never stays at the top level, even when the
      // issuer is kept.
      EXPECT_FALSE(values->contains(make_tag(0x0010, 0x0022))) << label;
      // The old type and qualifiers are kept twice, among the modified attributes and
      // in the foreign identity's Other Patient IDs item, and nowhere else: a third
      // copy would be the file's own, left in place. The old issuer also names the
      // source of the previous values.
      EXPECT_EQ(count(*out, "RFID"), 2u) << label;
      EXPECT_EQ(count(*out, "1.2.276.0.7230010.99"), 2u) << label;
      EXPECT_EQ(count(*out, "KH-NORD"), 3u) << label;
    }
  }
}

// A data set with a study description and the old name, declared or not.
Bytes texts_data_set(std::string_view description, std::string_view old_name,
                     std::string_view declared) {
  const ElementWriter w(WalkSyntax{});
  Bytes out;
  if (!declared.empty()) w.text(out, make_tag(0x0008, 0x0005), "CS", declared);
  w.text(out, make_tag(0x0008, 0x1030), "LO", description);
  w.text(out, make_tag(0x0010, 0x0010), "PN", old_name);
  w.text(out, make_tag(0x0010, 0x0020), "LO", "4711");
  return out;
}

TEST(PatientCoercion, the_character_set_follows_the_texts_the_data_set_holds) {
  const std::string utf8_description =
      "Sch\xc3\xa4"
      "del nativ";
  const std::string latin1_description =
      "Sch\xe4"
      "del nativ";
  const std::string turkish =
      "Y\xc4\xb1lmaz^Ay\xc5\x9f"
      "e";
  const std::string german = "M\xc3\xbcller^Hans";
  const std::string utf8_name = "K\xc3\xb6hler^J\xc3\xb6rg";
  const std::string latin1_name = "K\xf6hler^J\xf6rg";
  struct Case {
    const char* name;
    std::string description;
    std::string old_name;
    std::string declared;
    std::string new_name;
    bool all_to_utf8;
    const char* declaration;  // what goes out, unless all texts go to UTF-8
    std::string name_bytes;
  };
  // A declared set is kept if the new name fits it; otherwise every text must go to UTF-8.
  // Undeclared UTF-8 texts get ISO_IR 192. Undeclared ASCII texts get ISO_IR 100 for a Latin-1
  // name, ISO_IR 192 for a name beyond Latin-1 and no declaration for an ASCII name. Undeclared
  // Latin-1 keeps ISO_IR 100 only for a Latin-1 name, and mixed UTF-8 and Latin-1 always needs the
  // full rewrite.
  const std::vector<Case> cases{
      {"undeclared UTF-8, German name", utf8_description, utf8_name, "", german, false,
       "ISO_IR 192", german},
      {"undeclared UTF-8, Turkish name", utf8_description, utf8_name, "", turkish, false,
       "ISO_IR 192", turkish},
      {"undeclared Latin-1, German name", latin1_description, latin1_name, "", german, false,
       "ISO_IR 100", "M\xfcller^Hans"},
      {"undeclared ASCII, German name", "Schaedel nativ", "Koehler^Joerg", "", german, false,
       "ISO_IR 100", "M\xfcller^Hans"},
      {"undeclared ASCII, Turkish name", "Schaedel nativ", "Koehler^Joerg", "", turkish, false,
       "ISO_IR 192", turkish},
      {"undeclared ASCII, ASCII name", "Schaedel nativ", "Koehler^Joerg", "", "Meier^Jo", false,
       "<none>", "Meier^Jo"},
      {"undeclared Latin-1, Turkish name", latin1_description, latin1_name, "", turkish, true, "",
       ""},
      {"undeclared UTF-8 and Latin-1 mixed, German name", utf8_description, latin1_name, "", german,
       true, "", ""},
      {"declared Latin-1, Turkish name", latin1_description, latin1_name, "ISO_IR 100", turkish,
       true, "", ""},
      {"declared Latin-1, German name", latin1_description, latin1_name, "ISO_IR 100", german,
       false, "ISO_IR 100", "M\xfcller^Hans"},
      {"declared Latin-2, Polish name", "Opis", latin1_name, "ISO_IR 101",
       "Ma\xc5\x82"
       "ecki^Jan",
       false, "ISO_IR 101",
       "Ma\xb3"
       "ecki^Jan"},
      {"declared UTF-8, Turkish name", utf8_description, utf8_name, "ISO_IR 192", turkish, false,
       "ISO_IR 192", turkish},
  };
  for (const auto& c : cases) {
    const auto in = texts_data_set(c.description, c.old_name, c.declared);
    SpanSource whole(in);
    // walk_texts gathers the texts and declaration the decision rests on. texts_need_utf8 decides
    // for the new name, and coerce_patient refuses exactly those cases.
    const auto held = walk_texts(whole, WalkSyntax{});
    ASSERT_TRUE(held.has_value()) << c.name;
    const PatientIdentity identity{"P-1", std::nullopt, c.new_name, std::nullopt, std::nullopt};
    EXPECT_EQ(texts_need_utf8(*held, identity), c.all_to_utf8) << c.name;
    auto out = coerce_patient(in, WalkSyntax{}, identity, when);
    if (c.all_to_utf8) {
      EXPECT_FALSE(out.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error();
    const auto values = top_level(*out, WalkSyntax{});
    EXPECT_EQ(text(values, make_tag(0x0008, 0x0005)), c.declaration) << c.name;
    EXPECT_EQ(text(values, make_tag(0x0010, 0x0010)), c.name_bytes) << c.name;
  }
}

TEST(PatientIdentityCheck, values_outside_their_value_representation_are_refused) {
  struct Case {
    PatientIdentity identity;
    std::string error;
  };
  // Each identity breaks one rule: an empty ID, a control character in the issuer, a name over 64
  // characters, month 13 in the birth date, or a sex outside M, F and O.
  const std::vector<Case> cases{
      {{"", {}, {}, {}, {}}, "Ungültiger Patient: Patienten-ID ist leer"},
      {{"1", "A\x01", {}, {}, {}},
       "Ungültiger Patient: Herausgeber der Patienten-ID enthält Steuerzeichen oder „\\“"},
      {{"1", {}, std::string(65, 'a'), {}, {}},
       "Ungültiger Patient: Name ist länger als 64 Zeichen"},
      {{"1", {}, {}, "19601301", {}}, "Ungültiger Patient: Geburtsdatum ist kein Datum JJJJMMTT"},
      {{"1", {}, {}, {}, "W"}, "Ungültiger Patient: Geschlecht ist nicht M, F oder O"},
  };
  for (const auto& c : cases) {
    const auto checked = check_patient_identity(c.identity);
    ASSERT_FALSE(checked.has_value()) << c.error;
    EXPECT_EQ(checked.error(), c.error);
  }
  // An empty issuer passes, and so does a UTF-8 name with '=' component groups.
  EXPECT_TRUE(check_patient_identity({"P-1", "", "M\xc3\xbcller^Hans=^=", "19600201", "M"}));
}

}  // namespace
}  // namespace dederu::dicom
