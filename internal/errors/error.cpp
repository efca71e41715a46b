/*
 * An error is a handle on an immutable linked list of nodes, outermost context first and root
 * cause last. Wrapping puts one node in front and shares the rest, so the reading methods walk the
 * cause links until nullptr.
 */
#include "internal/errors/error.h"

namespace quarn::errors {

struct Error::Node {
  std::string message;
  std::string code;
  std::shared_ptr<const Node> cause;
};

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), {}, nullptr})) {}

Error::Error(std::string message, std::string code)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(code), nullptr})) {}

// Takes over the cause's node instead of rebuilding its chain, so Is still finds the original by
// address.
Error::Error(std::string context, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(context), {}, std::move(cause.node_)})) {}

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

std::string Error::Text() const {
  std::string text;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n != node_.get()) text += ": ";
    text += n->message;
  }
  return text;
}

const std::string& Error::Message() const { return node_->message; }

std::optional<Error> Error::Cause() const {
  if (node_->cause == nullptr) return std::nullopt;
  return Error(node_->cause);
}

// The view points into a node's string, so it must not outlive the last Error sharing that node.
std::string_view Error::Code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (!n->code.empty()) return n->code;
  }
  return {};
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace quarn::errors
