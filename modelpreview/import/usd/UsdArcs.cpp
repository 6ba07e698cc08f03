/*
 * Flattens a layer whose prims inherit, reference or select variants of other prims in the same
 * layer into one where each prim holds its combined contents. Arcs::apply walks the composed
 * namespace from the root prims down. For each path, expand lists the contributing specs from
 * strongest to weakest, build merges them, and the children found are queued with their own
 * sources. That order of strength is kept throughout, since build lets the first source with an
 * opinion win. Limits on depth, prims, arcs and copied elements turn runaway composition into an
 * error.
 */
#include "modelpreview/import/usd/UsdArcs.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace bw::Usd {

namespace {

// Where a spec's namespace lands in the composed one: a prefix of spec paths and the composed path it
// stands for, innermost arc first.
using PathMap = std::vector<std::pair<std::string, std::string>>;

// One spec that contributes to a composed prim, with the path translations gathered on the way to
// it.
struct Source {
    std::string path;  // of a spec in the layer
    PathMap maps;
};

bool isPrefixPath(const std::string& prefix, const std::string& path) {
    if (!path.starts_with(prefix)) return false;
    if (path.size() == prefix.size()) return true;
    // The next character must end a path element: "/A" is a prefix of "/A/B" and "/A.size" but not
    // of "/AB".
    const char next = path[prefix.size()];
    return next == '/' || next == '.';
}

// A target path as the composed namespace sees it.
std::string mapped(const std::string& path, const PathMap& maps) {
    // The first match wins and is applied once, as its replacement is already a composed path.
    // With "/Lib/Chair" mapped to "/Room/Seat", "/Lib/Chair/Leg" becomes "/Room/Seat/Leg".
    for (const auto& [from, to] : maps) {
        if (isPrefixPath(from, path)) return to + path.substr(from.size());
    }
    return path;
}

class Arcs {
public:
    explicit Arcs(const Layer& layer) : layer_(layer) {}

    Expected<Layer, std::string> apply() {
        out_.upAxis = layer_.upAxis;
        out_.metersPerUnit = layer_.metersPerUnit;
        out_.defaultPrim = layer_.defaultPrim;
        out_.rootPrims = layer_.rootPrims;
        out_.skipped = layer_.skipped;
        // Iterative, so deep namespaces do not deepen the stack.
        std::vector<std::pair<std::string, std::vector<Source>>> pending;
        for (const auto& name : layer_.rootPrims) pending.push_back({childPath("/", name), {Source{childPath("/", name), {}}}});
        while (!pending.empty()) {
            auto [path, sources] = std::move(pending.back());
            pending.pop_back();
            // A name listed twice is composed once.
            if (out_.prims.contains(path)) continue;
            // An arc to an ancestor repeats the namespace below itself: deep enough, it is refused.
            if (std::count(path.begin(), path.end(), '/') > maxPathDepth) return unexpected(std::string("usd: prims nested too deep"));
            if (out_.prims.size() >= maxComposedPrims) return unexpected(std::string("usd: composition makes too many prims"));
            auto expanded = expand(path, sources);
            if (!expanded) return unexpected(expanded.error());
            auto& prim = out_.prims[path];
            if (auto built = build(prim, *expanded); !built) return unexpected(built.error());
            // Pushed in reverse, so the first child is taken off the stack first.
            for (auto child = prim.children.rbegin(); child != prim.children.rend(); ++child) {
                std::vector<Source> childSources;
                // Every source that has a spec for this child contributes it, in the same order of
                // strength. If "/Room/Seat" references "/Lib/Chair", its child Leg gets
                // "/Lib/Chair/Leg" as a source together with the parent's maps.
                for (const auto& source : *expanded) {
                    auto at = childPath(source.path, *child);
                    if (layer_.prims.contains(at)) childSources.push_back({std::move(at), source.maps});
                }
                pending.push_back({childPath(path, *child), std::move(childSources)});
            }
        }
        // Moves the result out, so apply is good for one call per object.
        return std::move(out_);
    }

private:
    const Prim* spec(const std::string& path) const {
        const auto found = layer_.prims.find(path);
        return found == layer_.prims.end() ? nullptr : &found->second;
    }

    // The sources of one composed prim with every arc followed, strongest first: each spec, then what it
    // inherits, then its selected variants, then what it references. Each spec is taken once.
    Expected<std::vector<Source>, std::string> expand(const std::string& composedPath, const std::vector<Source>& direct) {
        std::vector<Source> out;
        std::set<std::string> taken;
        struct Step {
            Source source;
            int depth;
        };
        // A stack in reverse order of strength, so the strongest comes off first.
        std::vector<Step> stack;
        for (auto source = direct.rbegin(); source != direct.rend(); ++source) stack.push_back({*source, 0});
        while (!stack.empty()) {
            Step step = std::move(stack.back());
            stack.pop_back();
            const Source& source = step.source;
            const int depth = step.depth;
            const Prim* p = spec(source.path);
            // A target without a spec adds nothing. Dropping a spec already taken also ends
            // cycles, such as two prims that inherit each other.
            if (!p || !taken.insert(source.path).second) continue;
            if (taken.size() > 64) return unexpected(std::string("usd: too many arcs to one prim"));
            out.push_back(source);
            if (!p->hasArcs()) continue;
            // Checked only for a spec with arcs of its own, so one without arcs may still sit at
            // the greatest depth.
            if (depth >= maxArcDepth) return unexpected(std::string("usd: arcs nested too deep"));
            std::vector<Source> arcs;
            // The new mapping goes in front of those of the source, so that the innermost arc is
            // tried first.
            const auto arcTo = [&](const std::string& target) {
                PathMap maps{{target, composedPath}};
                maps.insert(maps.end(), source.maps.begin(), source.maps.end());
                arcs.push_back({target, std::move(maps)});
            };
            for (const auto& target : p->inherits) arcTo(target);
            for (const auto& set : p->variantSets) {
                if (set.variants.empty()) continue;
                // out already holds this spec and all stronger ones, so they can choose the
                // variant; arcs of this spec are not followed yet and have no say.
                const auto chosen = selection(set, out);
                arcTo(variantPath(source.path, set.name, chosen));
            }
            for (const auto& target : p->references) arcTo(target);
            // With the strongest arc on top, everything it leads to is finished before the next
            // weaker arc begins.
            for (auto arc = arcs.rbegin(); arc != arcs.rend(); ++arc) stack.push_back({std::move(*arc), depth + 1});
        }
        return out;
    }

    // The strongest selection any source so far makes for the set, else its first variant.
    std::string selection(const VariantSet& set, const std::vector<Source>& stronger) const {
        for (const auto& source : stronger) {
            const Prim* p = spec(source.path);
            if (!p) continue;
            const auto found = p->variantSelections.find(set.name);
            // A selection naming a variant that the set lacks is passed over, and the next weaker
            // source is asked.
            if (found != p->variantSelections.end() &&
                std::find(set.variants.begin(), set.variants.end(), found->second) != set.variants.end()) {
                return found->second;
            }
        }
        // Needs a set with at least one variant; expand skips empty sets.
        return set.variants.front();
    }

    // Merges by field: the first specifier other than over and the first non-empty type name win,
    // one inactive source makes the prim inactive, and children are united in the order they are
    // first met.
    Expected<void, std::string> build(Prim& prim, const std::vector<Source>& sources) {
        bool specified = false;
        for (const auto& source : sources) {
            // The pointer cannot be null, because expand returns only sources whose spec exists.
            const Prim& p = *spec(source.path);
            if (!specified && p.specifier != Specifier::over) {
                prim.specifier = p.specifier;
                specified = true;
            }
            if (prim.typeName.empty()) prim.typeName = p.typeName;
            prim.active = prim.active && p.active;
            for (const auto& child : p.children) {
                if (std::find(prim.children.begin(), prim.children.end(), child) == prim.children.end()) {
                    prim.children.push_back(child);
                }
            }
            for (const auto& [name, property] : p.properties) {
                // The strongest source supplies a property whole; weaker values, samples or
                // targets are not mixed in.
                if (prim.properties.contains(name)) continue;
                // Counted across all prims and before the copy, since many references to one large
                // mesh would each duplicate its arrays.
                elements_ += property.value.numbers.size() + property.value.texts.size() + property.targets.size();
                if (property.firstSample) elements_ += property.firstSample->numbers.size() + property.firstSample->texts.size();
                if (elements_ > maxComposedElements) return unexpected(std::string("usd: composition copies too much"));
                auto& copy = prim.properties[name] = property;
                // Targets are rewritten in the copy, so they point into the composed namespace
                // while the input layer stays as it was.
                for (auto& target : copy.targets) target = mapped(target, source.maps);
            }
        }
        return {};
    }

    const Layer& layer_;
    Layer out_;
    std::uint64_t elements_ = 0;
};

}  // namespace

bool hasArcs(const Layer& layer) {
    return std::any_of(layer.prims.begin(), layer.prims.end(), [](const auto& entry) { return entry.second.hasArcs(); });
}

Expected<Layer, std::string> applyArcs(const Layer& layer) { return Arcs(layer).apply(); }

}  // namespace bw::Usd
