// The mixed op batch both validator benchmarks run: it removes the last container, then builds a
// new one of rows (elements with attributes, text, inserts and styles).
#pragma once

#include <string>

namespace bw::bench {

inline std::string mixedBatchText(int ops) {
    std::string s = R"([{"op":"rm","id":10},{"op":"el","id":10,"tag":"div"},{"op":"ins","id":10,"parent":4,"before":null})";
    int n = 3;
    for (int item = 0; n + 5 <= ops; ++item, n += 5) {
        std::string e = std::to_string(100 + 2 * item), t = std::to_string(101 + 2 * item);
        s += R"(,{"op":"el","id":)" + e + R"(,"tag":"p","attrs":{"class":"row","title":"Row )" + t + R"("}})";
        s += R"(,{"op":"ins","id":)" + e + R"(,"parent":10,"before":null})";
        s += R"(,{"op":"text","id":)" + t + R"(,"data":"Hello row )" + t + R"("})";
        s += R"(,{"op":"ins","id":)" + t + R"(,"parent":)" + e + R"(,"before":null})";
        s += R"(,{"op":"style","id":)" + e + R"j(,"name":"transform","value":"translate(1px, 2px)"})j";
    }
    for (; n < ops; ++n) s += R"(,{"op":"style","id":10,"name":"opacity","value":"0.5"})";
    return s + "]";
}

}  // namespace bw::bench
