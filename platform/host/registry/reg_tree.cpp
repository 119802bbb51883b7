/*
 * Stores registry keys as a tree of heap-allocated nodes and looks names up by linear search,
 * ignoring ASCII case. RegTree turns a path into components with SplitKeyPath and steps from one
 * of its two roots through FindChild; Create adds the components that are missing. Returned node
 * pointers stay owned by the tree: adding siblings leaves them valid, deleting the key or one of
 * its parents does not.
 */
#include "platform/host/registry/reg_tree.h"

namespace mmr::host {
namespace {

char Fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool RegNameEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    }
    return true;
}

// Children are held by unique_ptr, so each subtree is cloned recursively and the copy shares no
// nodes with the original.
RegKeyNode::RegKeyNode(const RegKeyNode& other) : name_(other.name_), values_(other.values_) {
    children_.reserve(other.children_.size());
    for (const auto& child : other.children_)
        children_.push_back(std::make_unique<RegKeyNode>(*child));
}

RegKeyNode& RegKeyNode::operator=(const RegKeyNode& other) {
    if (this != &other) {
        // The full copy comes first because other may lie inside this node's own subtree, which
        // the move into children_ destroys.
        RegKeyNode copy(other);
        name_ = std::move(copy.name_);
        values_ = std::move(copy.values_);
        children_ = std::move(copy.children_);
    }
    return *this;
}

// The pointer goes into the values_ vector, so adding or deleting a value of this key can
// invalidate it.
const RegValue* RegKeyNode::FindValue(std::string_view name) const {
    for (const RegValue& v : values_) {
        if (RegNameEquals(v.name, name))
            return &v;
    }
    return nullptr;
}

void RegKeyNode::SetValue(RegValue value) {
    for (RegValue& v : values_) {
        if (RegNameEquals(v.name, value.name)) {
            v.type = value.type;
            v.data = std::move(value.data);
            return;
        }
    }
    values_.push_back(std::move(value));
}

bool RegKeyNode::DeleteValue(std::string_view name) {
    for (auto it = values_.begin(); it != values_.end(); ++it) {
        if (RegNameEquals(it->name, name)) {
            values_.erase(it);
            return true;
        }
    }
    return false;
}

RegKeyNode* RegKeyNode::FindChild(std::string_view name) {
    for (auto& child : children_) {
        if (RegNameEquals(child->name(), name))
            return child.get();
    }
    return nullptr;
}

const RegKeyNode* RegKeyNode::FindChild(std::string_view name) const {
    return const_cast<RegKeyNode*>(this)->FindChild(name);
}

// FindChild returns the first match, so a second child with an equal name would stay hidden behind
// it.
RegKeyNode* RegKeyNode::AddChild(std::string name) {
    children_.push_back(std::make_unique<RegKeyNode>(std::move(name)));
    return children_.back().get();
}

bool RegKeyNode::DeleteChild(std::string_view name) {
    for (auto it = children_.begin(); it != children_.end(); ++it) {
        if (RegNameEquals((*it)->name(), name)) {
            children_.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<std::string> SplitKeyPath(std::string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    // For \A\\B the empty pieces at 0 and 3 are skipped, leaving A and B; start then becomes 6,
    // past the size of 5, and ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

RegKeyNode* RegTree::Find(os::RegRoot root, std::string_view path) {
    RegKeyNode* node = &Root(root);
    for (const std::string& part : SplitKeyPath(path)) {
        node = node->FindChild(part);
        if (node == nullptr)
            return nullptr;
    }
    return node;
}

const RegKeyNode* RegTree::Find(os::RegRoot root, std::string_view path) const {
    return const_cast<RegTree*>(this)->Find(root, path);
}

RegKeyNode* RegTree::Create(os::RegRoot root, std::string_view path, bool* created) {
    if (created != nullptr)
        *created = false;
    RegKeyNode* node = &Root(root);
    for (const std::string& part : SplitKeyPath(path)) {
        RegKeyNode* child = node->FindChild(part);
        if (child == nullptr) {
            child = node->AddChild(part);
            // A newly added key has no children, so the components after it are added too;
            // *created therefore tells that the last key itself is new.
            if (created != nullptr)
                *created = true;
        }
        node = child;
    }
    return node;
}

bool RegTree::DeleteTree(os::RegRoot root, std::string_view path) {
    std::vector<std::string> parts = SplitKeyPath(path);
    if (parts.empty())
        return false;
    RegKeyNode* parent = &Root(root);
    // Stops one short of the end: for A\B\C it walks to B, which then drops C and its subtree.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        parent = parent->FindChild(parts[i]);
        if (parent == nullptr)
            return false;
    }
    return parent->DeleteChild(parts.back());
}

}  // namespace mmr::host
