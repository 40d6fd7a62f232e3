/*
 * Tests FindAnswerAssembler, which rebuilds C-FIND answers (a command set and the identifier it
 * announces) from PDV fragments. It also tests the readers that turn an identifier into
 * FoundPatient or FoundStudy. Commands and identifiers are written here with ElementWriter, and
 * add and next are interleaved the way a receiver would call them. The later tests check decoding
 * by declared character set, cutting to VR length, and the messages broken_value gives.
 */
#include "dicom/find_answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dicom/element_writer.hpp"

namespace dederu::dicom {
namespace {

// Named for implicit VR little endian, the form DIMSE command sets use; it is also the default
// syntax for identifiers here.
constexpr WalkSyntax implicit_le{false, false};

// Writes a C-FIND response command: Command Field 0x8020, Message ID Being Responded To 1, Command
// Data Set Type 0x0000 when an identifier follows or 0x0101 when none does, then the status. Each
// US value is written low byte first.
Bytes command(std::uint16_t status, bool with_data) {
  const ElementWriter w(implicit_le);
  Bytes out;
  const auto us = [&](std::uint16_t element, std::uint16_t value) {
    w.header(out, make_tag(0, element), "US", 2);
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
  };
  us(0x0100, 0x8020);
  us(0x0120, 1);
  us(0x0800, with_data ? 0x0000 : 0x0101);
  us(0x0900, status);
  return out;
}

Bytes identifier(std::vector<std::tuple<std::uint32_t, std::string_view, std::string>> values,
                 WalkSyntax syntax = implicit_le) {
  const ElementWriter w(syntax);
  Bytes out;
  for (const auto& [tag, vr, value] : values) w.text(out, tag, vr, value);
  return out;
}

// Bit 0 of the control byte marks a command fragment and bit 1 the last fragment. So 0x03 ends a
// command, 0x02 ends an identifier, and 0x01 and 0x00 are pieces still to be continued; the
// context ID is always 1.
Pdv pdv(std::uint8_t control, ByteView data) {
  return Pdv{1, control, Bytes(data.begin(), data.end())};
}

// Pulls answers until next() has none ready or fails; a failure is recorded by EXPECT_TRUE and
// ends the loop with what was gathered so far.
std::vector<FindAnswer> drain(FindAnswerAssembler& assembler) {
  std::vector<FindAnswer> out;
  for (;;) {
    auto next = assembler.next();
    EXPECT_TRUE(next.has_value()) << next.error();
    if (!next || !*next) return out;
    out.push_back(std::move(**next));
  }
}

TEST(FindAnswerAssembler, answers_are_put_together_however_the_node_cuts_them) {
  // A pending answer (0xFF00) that carries an identifier, then the final success with none.
  const auto pending = command(0xFF00, true);
  const auto data = identifier({{make_tag(0x0010, 0x0020), "LO", "4711"}});
  const auto final_answer = command(0x0000, false);
  struct Case {
    const char* name;
    std::vector<Pdv> pdvs;
  };
  const std::vector<Case> cases{
      {"whole", {pdv(0x03, pending), pdv(0x02, data), pdv(0x03, final_answer)}},
      {"fragments",
       {pdv(0x01, ByteView(pending).first(5)), pdv(0x03, ByteView(pending).subspan(5)),
        pdv(0x00, ByteView(data).first(3)), pdv(0x00, ByteView(data).subspan(3, 4)),
        pdv(0x02, ByteView(data).subspan(7)), pdv(0x03, final_answer)}},
  };
  // In "fragments" the command is cut after 5 bytes and the identifier into 3, 4 and the rest;
  // only a piece with bit 1 set completes either part.
  for (const auto& c : cases) {
    FindAnswerAssembler assembler;
    // Fed one PDV at a time: nothing is handed out before its last fragment.
    std::vector<FindAnswer> answers;
    for (const auto& p : c.pdvs) {
      assembler.add(p);
      // Draining after every add checks that answers appear only once complete and that there are
      // two of them however the bytes were cut.
      for (auto& a : drain(assembler)) answers.push_back(std::move(a));
    }
    ASSERT_EQ(answers.size(), 2u) << c.name;
    EXPECT_EQ(answers[0].fields.status, 0xFF00) << c.name;
    EXPECT_EQ(answers[0].identifier, data) << c.name;
    EXPECT_EQ(answers[1].fields.status, 0x0000) << c.name;
    // The final command's data set type says no identifier follows, so that answer is handed out
    // at once with an empty one.
    EXPECT_TRUE(answers[1].identifier.empty()) << c.name;
  }
}

TEST(FindAnswerAssembler, answers_that_break_the_rules_or_the_limits_are_refused) {
  struct Case {
    const char* name;
    std::vector<Pdv> pdvs;
    std::string error;
  };
  // Each is one byte over its limit.
  const Bytes huge(max_find_identifier + 1, 0x20);
  const Bytes huge_command(max_find_command_set + 1, 0x00);
  // The oversized command is refused while it is still unfinished, since its only piece lacks bit
  // 1. A second command arriving where an announced identifier was due is refused. The three-byte
  // command fails to walk, and the empty error text means its message is not compared.
  const std::vector<Case> cases{
      {"identifier too large",
       {pdv(0x03, command(0xFF00, true)), pdv(0x02, huge)},
       "Datensatz größer als 1 MiB"},
      {"command too large", {pdv(0x01, huge_command)}, "Befehl größer als 64 KiB"},
      {"two commands for one data set",
       {pdv(0x03, command(0xFF00, true)), pdv(0x03, command(0xFF00, true))},
       "zwei Befehle ohne Datensatz dazwischen"},
      {"command that does not walk", {pdv(0x03, Bytes{0x00, 0x00, 0x00})}, ""},
  };
  for (const auto& c : cases) {
    FindAnswerAssembler assembler;
    // All PDVs are added before the first next(), so the error must still be there when it is
    // asked for.
    for (const auto& p : c.pdvs) assembler.add(p);
    auto next = assembler.next();
    ASSERT_FALSE(next.has_value()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(next.error(), c.error) << c.name;
    }
  }
}

TEST(FoundPatient, texts_are_read_in_the_character_set_each_answer_names) {
  struct Case {
    const char* name;
    std::string charset;
    std::string raw_name;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"Latin-1", "ISO_IR 100", "M\xfcller^\xc4nne", "Müller^Änne"},
      {"UTF-8", "ISO_IR 192", "Müller^Änne", "Müller^Änne"},
      {"undeclared Latin-1", "", "M\xfcller", "Müller"},
      {"Latin-2", "ISO_IR 101", "Nov\xe1k^\xa9t\xecp\xe1n", "Novák^Štěpán"},
  };
  for (const auto& c : cases) {
    // Each case runs in both syntaxes, and the reader is told which one the bytes use.
    for (const auto syntax : {implicit_le, WalkSyntax{true, false}}) {
      std::vector<std::tuple<std::uint32_t, std::string_view, std::string>> values;
      // With no Specific Character Set the bytes are read as Latin-1. ISO_IR 100 is Latin-1, 192
      // is UTF-8 and 101 is Latin-2, where 0xA9 is Š and 0xEC is ě.
      if (!c.charset.empty()) values.emplace_back(make_tag(0x0008, 0x0005), "CS", c.charset);
      values.emplace_back(make_tag(0x0010, 0x0010), "PN", c.raw_name);
      values.emplace_back(make_tag(0x0010, 0x0020), "LO", " 4711 ");
      values.emplace_back(make_tag(0x0020, 0x1200), "IS", " 3 ");
      const auto found = read_found_patient(identifier(values, syntax), syntax);
      ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error();
      EXPECT_EQ(found->patient_name, c.expected) << c.name;
      // Padding spaces are trimmed from the ID and from the IS count, so " 3 " reads as 3; an
      // absent issuer comes back as an empty string.
      EXPECT_EQ(found->patient_id, "4711") << c.name;
      EXPECT_EQ(found->studies, 3) << c.name;
      EXPECT_EQ(found->issuer_of_patient_id, "") << c.name;
    }
  }
}

TEST(FoundPatient, a_count_that_is_no_number_is_none_and_broken_identifiers_fail) {
  const auto found =
      read_found_patient(identifier({{make_tag(0x0020, 0x1200), "IS", "viele"}}), implicit_le);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->studies, std::nullopt);
  // A length past the end of the identifier.
  const Bytes broken{0x10, 0x00, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x41};
  // The element's length, 0x7FFFFFFF, reaches past the single value byte that follows, so both
  // readers fail.
  EXPECT_FALSE(read_found_patient(broken, implicit_le).has_value());
  EXPECT_FALSE(read_found_study(broken, implicit_le).has_value());
}

TEST(FoundStudy, texts_are_held_to_their_vr_length) {
  struct Case {
    const char* name;
    std::uint32_t tag;
    std::string_view vr;
    std::string value;
    std::string FoundStudy::*field;
    std::string expected;
  };
  // 64 copies of a two-byte UTF-8 character: 128 bytes but 64 characters, the LO length kept whole
  // below.
  std::string umlauts;
  for (int i = 0; i < 64; ++i) umlauts += "Ä";
  const std::string mega(1000000, 'M');
  const std::string group = std::string(64, 'N');
  // Three groups of 64 joined by two '=' make 194 characters, the length a PN keeps whole.
  const std::string three = group + "=" + group + "=" + group;
  const std::vector<Case> cases{
      {"a description of 64", make_tag(0x0008, 0x1030), "LO", umlauts,
       &FoundStudy::study_description, umlauts},
      {"a description of a million", make_tag(0x0008, 0x1030), "LO", mega,
       &FoundStudy::study_description, std::string(64, 'M') + "…"},
      {"a description of 65 umlauts cut between characters", make_tag(0x0008, 0x1030), "LO",
       umlauts + "Ä", &FoundStudy::study_description, umlauts + "…"},
      {"a name of three groups of 64", make_tag(0x0010, 0x0010), "PN", three,
       &FoundStudy::patient_name, three},
      {"a name of a million", make_tag(0x0010, 0x0010), "PN", mega, &FoundStudy::patient_name,
       std::string(194, 'M') + "…"},
      {"an ID of a million", make_tag(0x0010, 0x0020), "LO", mega, &FoundStudy::patient_id,
       std::string(64, 'M') + "…"},
      {"an issuer of a million", make_tag(0x0010, 0x0021), "LO", mega,
       &FoundStudy::issuer_of_patient_id, std::string(64, 'M') + "…"},
      {"a study date of a million", make_tag(0x0008, 0x0020), "DA", mega, &FoundStudy::study_date,
       std::string(8, 'M') + "…"},
      {"a birth date of a million", make_tag(0x0010, 0x0030), "DA", mega,
       &FoundStudy::patient_birth_date, std::string(8, 'M') + "…"},
  };
  for (const auto& c : cases) {
    // The identifier declares UTF-8, so lengths count characters, not bytes. A longer text keeps
    // that many characters plus "…", and the cut falls between characters.
    const auto found = read_found_study(
        identifier({{make_tag(0x0008, 0x0005), "CS", "ISO_IR 192"}, {c.tag, c.vr, c.value}}),
        implicit_le);
    ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error();
    // The case's pointer-to-member picks the field to check.
    EXPECT_EQ((*found).*(c.field), c.expected) << c.name;
  }
}

TEST(FoundPatient, values_that_break_their_vr_are_named) {
  struct Case {
    const char* name;
    FoundPatient patient;
    std::optional<std::string> broken;
  };
  // Builds a patient that passes; each broken case changes one value of it.
  const auto patient = [](std::string id, std::string name) {
    FoundPatient p;
    p.patient_id = std::move(id);
    p.patient_name = std::move(name);
    p.patient_birth_date = "19600201";
    p.patient_sex = "M";
    return p;
  };
  std::string umlauts;
  for (int i = 0; i < 64; ++i) umlauts += "Ä";
  FoundPatient tab_issuer = patient("4711", "Muster^Max");
  tab_issuer.issuer_of_patient_id = "KLI\tNIK";
  FoundPatient long_sex = patient("4711", "Muster^Max");
  long_sex.patient_sex = std::string(17, 'M');
  FoundPatient bad_date = patient("4711", "Muster^Max");
  bad_date.patient_birth_date = "1.2.1960";
  FoundPatient no_date = patient("4711", "Muster^Max");
  no_date.patient_birth_date.clear();
  // 60 M plus "^Max" is one group of exactly 64 characters.
  const std::string group = std::string(60, 'M') + "^Max";
  const std::vector<Case> cases{
      {"plain", patient("4711", "Muster^Max"), std::nullopt},
      {"64 characters of two bytes each", patient(umlauts, umlauts), std::nullopt},
      {"three groups of 64", patient("4711", group + "=" + group + "=" + group), std::nullopt},
      {"no birth date", no_date, std::nullopt},
      {"an ID of 65", patient(umlauts + "A", "Muster^Max"),
       "Patienten-ID ist länger als 64 Zeichen"},
      {"a name group of 65", patient("4711", "Muster^Max=" + group + "X"),
       "Name ist länger als 64 Zeichen"},
      {"four groups", patient("4711", "A=B=C=D"), "Name hat mehr als drei Komponentengruppen"},
      {"a backslash in the ID", patient("47\\11", "Muster^Max"),
       "Patienten-ID enthält Steuerzeichen oder „\\“"},
      {"a control character in the name", patient("4711", "Muster\x01^Max"),
       "Name enthält Steuerzeichen oder „\\“"},
      {"a tab in the issuer", tab_issuer,
       "Aussteller der Patienten-ID enthält Steuerzeichen oder „\\“"},
      {"a sex past 16", long_sex, "Geschlecht ist länger als 16 Zeichen"},
      {"a birth date that is none", bad_date, "Geburtsdatum ist kein Datum JJJJMMTT"},
  };
  // broken_value gives nullopt when the values fit their VRs and otherwise a German message naming
  // the broken field. 64 two-byte characters and an empty birth date pass. A 65th character, a
  // fourth name group, a backslash, a control character (tab included), a sex over 16 or a date
  // not in YYYYMMDD form fail.
  for (const auto& c : cases) EXPECT_EQ(broken_value(c.patient), c.broken) << c.name;
}

}  // namespace
}  // namespace dederu::dicom
