#include "platform/code_signature.hpp"

#include <gtest/gtest.h>

namespace quorvine::platform::code_signature {
namespace {

TEST(CodeSignature, DesignatedRequirementsCompileAndHoldForTheirOwnSigner) {
  const SigningInformation team_signed{{"com.nolbrek.pallidon.tun-helper", "TEAM1", true, false},
                                       std::string(64, 'a'),
                                       std::nullopt};
  const SigningInformation adhoc{
      {"com.nolbrek.pallidon.tun-helper", "", false, true}, std::string(64, 'b'), std::nullopt};
  for (const SigningInformation& signer : {team_signed, adhoc}) {
    const auto requirement = compile_requirement(designated_requirement_text(signer));
    ASSERT_TRUE(requirement.ok()) << designated_requirement_text(signer);
    EXPECT_TRUE(satisfies(signer, *requirement));
  }
  const auto team_requirement = compile_requirement(designated_requirement_text(team_signed));
  const auto adhoc_requirement = compile_requirement(designated_requirement_text(adhoc));
  EXPECT_FALSE(satisfies(adhoc, *team_requirement));
  EXPECT_FALSE(satisfies(team_signed, *adhoc_requirement));
  SigningInformation other_team = team_signed;
  other_team.identity.team = "TEAM2";
  EXPECT_FALSE(satisfies(other_team, *team_requirement));
  SigningInformation other_identifier = team_signed;
  other_identifier.identity.identifier = "com.nolbrek.pallidon";
  EXPECT_FALSE(satisfies(other_identifier, *team_requirement));
}

TEST(CodeSignature, RequirementTextOutsideTheKnownFormsIsInvalid) {
  for (const char* text : {
           "",
           "anchor apple",
           "identifier \"a\" and",
           "identifier \"a\" or identifier \"b\"",
           "identifier \"a\" and identifier \"b\"",
           "identifier \"a b\"",
           "identifier \"a\\\"\"",
           "identifier a",
           "certificate leaf[subject.OU] = \"\"",
       }) {
    const auto requirement = compile_requirement(text);
    ASSERT_FALSE(requirement.ok()) << text;
    EXPECT_EQ(requirement.error(), kRequirementInvalid) << text;
  }
}

}  // namespace
}  // namespace quorvine::platform::code_signature
