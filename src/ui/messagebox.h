// Confirmation boxes defined in YAML: a title, a message, warning lines and
// link buttons. A "confirm" button carries a one-time token kept in the
// session, so a destructive action runs only when confirmed from the box
// just shown: the page loads the box, asks Validate("yes"); if true it acts,
// otherwise it sets the message and links and returns Render().
//
// Thread safety: definitions are read-only after start-up; a MessageBox
// value belongs to one request.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/render_wrap.h"
#include "util/error.h"

namespace hx::ui {

struct MBoxWarningLine {
  std::string Text;
  bool Bold = false;
};

struct MBoxButton {
  std::string Id, Link;
  bool Confirm = false;
  std::string Tone, Icon, Text;
};

struct MessageBoxDefinition {
  std::string Id, Title, Tone;
  bool Destructive = false;
  std::string Message, WarningIcon;
  std::vector<MBoxWarningLine> WarningLines;
  std::vector<MBoxButton> Buttons;
  bool useConfirm = false;
};

class MessageBox {
 public:
  explicit MessageBox(std::shared_ptr<const MessageBoxDefinition> def);
  void SetMessage(std::string text) { message_ = std::move(text); }
  // Sets the link of the first button with that id.
  void SetLink(std::string_view button_id, std::string link);
  // The framed page "messagebox" (stores a fresh nonce in the session when
  // the box asks for confirmation).
  PageResult Render(HxContext& ctx);
  // Whether this request confirms `button_id`; the nonce serves once.
  bool Validate(HxContext& ctx, std::string_view button_id);

  const MessageBoxDefinition& Definition() const { return *def_; }
  const std::vector<std::string>& Links() const { return links_; }

 private:
  std::shared_ptr<const MessageBoxDefinition> def_;
  std::string message_;
  std::vector<std::string> links_;
};

Result<std::vector<std::shared_ptr<MessageBoxDefinition>>> ParseMessageBoxDefinitions(std::string_view yaml);
// A new box for the definition, or the error "message box not found".
Result<MessageBox> HxLoadMessageBox(std::string_view id);
// The confirmation token of a nonce for a button (104 hex characters).
std::string ConfirmToken(std::string_view nonce, std::string_view button_id);
Result<void> SetupMessageBoxes();

}  // namespace hx::ui
