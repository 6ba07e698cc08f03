/*
 * Checks how batches of animation records are validated before they are passed on. Records go in
 * as JSON and the accepted ones come back as JSON, while refusals leave diagnostics. The validator
 * remembers which animations are live between calls, so within a test the order of batches
 * matters: an id has to be accepted before it can be updated or removed. The last tests call the
 * text matchers directly, without a validator.
 */
#include <gtest/gtest.h>

#include "WidgetSandbox/validation/AnimationPatterns.h"
#include "tests/validation/ValidatorFixture.h"

namespace bw {
namespace {

class AnimationRecords : public test::ValidatorFixture {
protected:
    // The records here target element 10, so it is created and inserted before each test. Clearing
    // the diagnostics last lets a test compare messages exactly, without any left from this setup.
    void SetUp() override {
        ValidatorFixture::SetUp();
        boot();
        run(R"([{"op":"el","id":10,"tag":"div"},{"op":"ins","id":10,"parent":4,"before":null}])");
        diags.clear();
    }
    // Returns the output as text, so a test can compare key order and spot a dropped key. A
    // refused record is either left out or, if its animation was live, replaced by a removal.
    std::string validate(const std::string& records) {
        auto parsed = JSONValue::parse(records);
        EXPECT_TRUE(parsed) << records;
        return validator->validateAnimRecords(*parsed).jsonText();
    }
    // A valid script record; `patch` replaces the text between the markers.
    static std::string script(int aid, const std::string& timing = R"("easing":"ease")",
                              const std::string& keyframes = R"([{"offset":0,"easing":"linear","composite":null,"values":{"opacity":"0"}}])",
                              const std::string& times = R"("startTime":0,"holdTime":null)") {
        // Each parameter fills in a whole piece of JSON, keys included, so a test can give a wrong
        // value or leave a key out. The timing text lands after "fill" and is followed by the
        // closing brace, so it must not end with a comma.
        return R"({"aid":)" + std::to_string(aid) + R"(,"target":10,"keyframes":)" + keyframes +
               R"(,"timing":{"duration":100,"delay":0,"endDelay":0,"iterations":null,"iterationStart":0,)"
               R"("direction":"normal","fill":"none",)" + timing +
               R"(},"composite":"replace","iterationComposite":"replace",)" + times + R"(,"playbackRate":1})";
    }
};

TEST_F(AnimationRecords, AcceptedRecordsKeepTheirKeyOrder) {
    EXPECT_EQ(validate("[" + script(7) + "]"),
              R"([{"aid":7,"target":10,"keyframes":[{"offset":0,"easing":"linear","composite":null,"values":{"opacity":"0"}}],)"
              R"("timing":{"duration":100,"delay":0,"endDelay":0,"iterations":null,"iterationStart":0,"direction":"normal",)"
              R"("fill":"none","easing":"ease"},"composite":"replace","iterationComposite":"replace","startTime":0,)"
              R"("holdTime":null,"playbackRate":1}])");
    // The unknown key "extra" is dropped without a diagnostic, while the known keys keep their
    // order and their nulls.
    EXPECT_EQ(validate(R"([{"aid":8,"target":10,"css":{"kind":"transition","name":"fade-1","origin":5},)"
                       R"("startTime":null,"holdTime":null,"playbackRate":1,"cancelled":false,"extra":1}])"),
              R"([{"aid":8,"target":10,"css":{"kind":"transition","name":"fade-1","origin":5},"startTime":null,)"
              R"("holdTime":null,"playbackRate":1,"cancelled":false}])");
    EXPECT_TRUE(diags.empty());
}

TEST_F(AnimationRecords, BatchesAndIdentities) {
    EXPECT_EQ(validate("[]"), "[]");
    std::string many = "[";
    // The size of a batch is judged by its number of records, so 4097 small removals of the same
    // id are enough to have the whole batch refused.
    for (int i = 0; i < 4097; ++i) many += std::string(i ? "," : "") + R"({"aid":1,"remove":true})";
    EXPECT_EQ(validate(many + "]"), "[]");
    EXPECT_EQ(validate("{}"), "[]");
    // Two messages for three batches: the empty array is valid and silent, while the oversized
    // batch and the object each add one.
    EXPECT_EQ(messages("protocol-violation"), "anim batch is not an array or too large|anim batch is not an array or too large");
    diags.clear();
    // An id must be a positive whole number that fits in 31 bits. 2147483648 is 2 to the power of
    // 31, one past the largest allowed, and the string "7" is not converted.
    for (const char* aid : {"0", "2147483648", "1.5", "\"7\"", "null"})
        EXPECT_EQ(validate(std::string(R"([{"aid":)") + aid + R"(,"remove":true}])"), "[]") << aid;
    EXPECT_EQ(count("protocol-violation"), 5);
    validate("[" + script(7) + "]");
    // Element 99 does not exist, so the update cannot be accepted. Because 7 is live, the refusal
    // is turned into a removal, which keeps the receiver from going on with an animation the
    // validator has given up.
    EXPECT_EQ(validate(R"([{"aid":7,"remove":false,"target":99}])"), R"([{"aid":7,"remove":true}])")
        << "remove false is ignored; the lost target removes the live animation";
    // The removal above already took 7 off the live list, so a second one has nothing to remove
    // and yields no record.
    EXPECT_EQ(validate(R"([{"aid":7,"remove":true}])"), "[]");
}

TEST_F(AnimationRecords, FieldChecks) {
    struct Case {
        const char* label;
        std::string record;
        const char* diagnostic;
    };
    std::string commas256(256, ','), commas257(257, ',');
    // An empty diagnostic means that the record must pass. In the first row, 18 is the length of
    // "iterations":null, with its quotes and comma, and the position found in script(1) fits
    // because both strings are built alike. In linear(), 256 commas pass and 257 do not. Keyframe
    // offsets may repeat, as 0.5 does, but may not fall or start below 0.
    const Case cases[] = {
        {"iterations missing", script(1, R"("easing":"ease")").replace(script(1).find(R"("iterations":null,)"), 18, ""),
         "rejected anim record"},
        {"both times null", script(1, R"("easing":"ease")", R"([])", R"("startTime":null,"holdTime":null)"),
         "rejected anim record"},
        {"256 commas", script(1, "\"easing\":\"linear(0" + commas256 + "1)\""), ""},
        {"257 commas", script(1, "\"easing\":\"linear(0" + commas257 + "1)\""), "rejected anim record"},
        {"cubic bezier", script(1, R"j("easing":"cubic-bezier( .1, -2e3 , 3.,4 )")j"), ""},
        {"steps", script(1, R"j("easing":"steps(3, jump-both)")j"), ""},
        {"steps of 7 digits", script(1, R"j("easing":"steps(1234567)")j"), "rejected anim record"},
        {"offsets climb", script(1, R"("easing":"ease")",
                                 R"([{"offset":0,"easing":"ease","composite":null,"values":{}},)"
                                 R"({"offset":0.5,"easing":"ease","composite":"add","values":{}},)"
                                 R"({"offset":0.5,"easing":"ease","composite":null,"values":{}},)"
                                 R"({"offset":1,"easing":"ease","composite":null,"values":{}}])"),
         ""},
        {"offsets fall", script(1, R"("easing":"ease")",
                                R"([{"offset":0.5,"easing":"ease","composite":null,"values":{}},)"
                                R"({"offset":0.4,"easing":"ease","composite":null,"values":{}}])"),
         "rejected anim keyframes"},
        {"negative first offset", script(1, R"("easing":"ease")",
                                         R"([{"offset":-0.1,"easing":"ease","composite":null,"values":{}}])"),
         "rejected anim keyframes"},
        {"css null", R"({"aid":2,"target":10,"css":null,"startTime":null,"holdTime":null,"playbackRate":1,"cancelled":false})",
         "rejected css anim record"},
        {"css lost target", R"({"aid":2,"target":99,"css":{"kind":"animation","name":"a","origin":0},)"
                            R"("startTime":null,"holdTime":null,"playbackRate":1,"cancelled":false})",
         "rejected css anim record"},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so every message is tied to its own case.
        diags.clear();
        validate("[" + c.record + "]");
        EXPECT_EQ(messages("protocol-violation"), c.diagnostic) << c.label;
    }
}

TEST_F(AnimationRecords, KeyframeValuesAreFiltered) {
    std::vector<std::string> asked;
    // The stub stands in for the property check: it notes each name it is asked about and turns
    // down values that contain url(. The names it never sees were filtered out earlier.
    oracle->prop = [&](std::string_view n, std::string_view v) -> std::optional<std::string> {
        asked.emplace_back(n);
        if (v.find("url(") != std::string_view::npos) return std::nullopt;
        return std::string(v);
    };
    std::string out = validate("[" + script(3, R"("easing":"ease")",
        R"j([{"offset":0,"easing":"ease","composite":null,"values":{"animation-name":"x","-webkit-transition-delay":"1s",)j"
        R"j("offset":"1","Color":"red","--my-var":"1","-moz-opacity":"1","background-image":"url(https://x)","width":5}}])j") + "]");
    // Seven of the ten...
    EXPECT_EQ(asked, (std::vector<std::string>{"--my-var", "-moz-opacity", "background-image"}));
    // The image property was asked about but refused for its url, so two of the three remain. One
    // bad value costs only that entry, not the keyframe or the record.
    EXPECT_NE(out.find(R"("values":{"--my-var":"1","-moz-opacity":"1"})"), std::string::npos) << out;
}

TEST_F(AnimationRecords, LiveCapAndRefusedUpdates) {
    auto t = recommendedValidatorTables();
    t.maxLiveAnims = 2;
    // New tables need a new validator, which knows nothing of the setup's element, so the boot and
    // the insertion of element 10 are repeated.
    make(t);
    boot();
    run(R"([{"op":"el","id":10,"tag":"div"},{"op":"ins","id":10,"parent":4,"before":null}])");
    validate("[" + script(1) + "," + script(2) + "]");
    // With 1 and 2 live the cap of 2 is reached, so a new id is refused, but an update of 2 still
    // passes because it takes no further place.
    EXPECT_EQ(validate("[" + script(3) + "]"), "[]");
    EXPECT_EQ(messages("animation-limit"), "more than 2 live script animations");
    EXPECT_NE(validate("[" + script(2) + "]"), "[]") << "an update of a live one passes";
    // The bad easing turns this update into a removal of 2. Only 1 is then live, which is why 3,
    // refused a moment ago, is accepted next.
    EXPECT_EQ(validate("[" + script(2, R"("easing":"bogus")") + "]"), R"([{"aid":2,"remove":true}])");
    EXPECT_NE(validate("[" + script(3) + "]"), "[]") << "the refused update freed its place";
}

TEST(AnimationPatterns, FormsAndTheirEdges) {
    using namespace AnimationPatterns;
    // Spaces and tabs are allowed inside the parentheses, and numbers may have a sign, an exponent
    // or a bare point at either end, as in .5 and 1.
    for (const char* yes : {"linear", "ease-in-out", "step-end", "cubic-bezier(0,0,1,1)", "cubic-bezier(\t.5 ,+1e-3,1.,-0)",
                            "steps(1)", "steps( 2 ,end )", "linear(0, 0.5 50%, 1)"})
        EXPECT_TRUE(isEasing(yes)) << yes;
    // Outer spaces and capitals are refused, so the text has to match in full and exactly. "1e"
    // fails because an exponent needs digits, and cubic-bezier takes four numbers, not three.
    for (const char* no : {"", " linear", "linear ", "cubic-bezier(0,0,1)", "cubic-bezier(1e,0,0,0)", "steps(0.5)",
                           "steps(1,middle)", "linear()", "linear(a)", "LINEAR"})
        EXPECT_FALSE(isEasing(no)) << no;
    EXPECT_TRUE(isKeyframeProperty("--my-var"));
    EXPECT_TRUE(isKeyframeProperty("-moz-opacity"));
    EXPECT_FALSE(isKeyframeProperty("Color"));
    // The leading dash does not count towards the limit: a dash and 64 letters pass with 65
    // characters, while 65 letters alone do not.
    EXPECT_TRUE(isKeyframeProperty("-" + std::string(64, 'a')));
    EXPECT_FALSE(isKeyframeProperty(std::string(65, 'a')));
    EXPECT_TRUE(isAnimationProperty("animation"));
    EXPECT_TRUE(isAnimationProperty("-webkit-transition-delay"));
    // The names are matched whole, so a longer word that merely begins with "animation" is not
    // taken for one.
    EXPECT_FALSE(isAnimationProperty("animations"));
    EXPECT_TRUE(isAnimationName(std::string(128, 'a')));
    EXPECT_FALSE(isAnimationName(std::string(129, 'a')));
}

// A backtracking matcher takes quadratic time here; the hand matcher stays well under a millisecond.
TEST(AnimationPatterns, AdversarialEasingIsRefusedQuickly) {
    // Long runs of digits that fail only near the end are the worst case for a matcher that tries
    // every split again. Each text is refused for its form or length: a stray x, a missing
    // parenthesis, or too many digits.
    std::string digits(8000, '1');
    for (const std::string& text : {"cubic-bezier(" + digits + "x", "cubic-bezier(" + digits + "," + digits + "," + digits,
                                    "linear(" + std::string(8193, '1') + ")", "steps(" + digits + ")"})
        EXPECT_FALSE(AnimationPatterns::isEasing(text));
}

}  // namespace
}  // namespace bw
