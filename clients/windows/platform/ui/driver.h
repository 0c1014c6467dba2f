// Test driver of the control tree: find controls, act as the user would, read
// what is shown, and print a stable text dump of a tree.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/window.h"

namespace pelora::platform::xaml::testing {

using Predicate = std::function<bool(const Ref<UIElement>&)>;

// Every element of the tree under `root` (root included), depth first in
// child order. With `shownOnly`, collapsed subtrees are skipped.
std::vector<Ref<UIElement>> Walk(const Ref<UIElement>& root, bool shownOnly = false);

// Roots of what a XamlRoot shows: its content, the open flyouts' presenters
// and the open dialog, in that order.
std::vector<Ref<UIElement>> ShownRoots(const Ref<XamlRoot>& root);

std::vector<Ref<UIElement>> FindAll(const Ref<UIElement>& root, const Predicate& p, bool shownOnly = false);
Ref<UIElement> Find(const Ref<UIElement>& root, const Predicate& p, bool shownOnly = false);

template <class T>
std::vector<Ref<T>> FindAllOf(const Ref<UIElement>& root, bool shownOnly = false) {
  std::vector<Ref<T>> out;
  for (auto& e : Walk(root, shownOnly))
    if (auto t = as<T>(e)) out.push_back(t);
  return out;
}
template <class T>
Ref<T> FindOf(const Ref<UIElement>& root, const Predicate& p = {}, bool shownOnly = false) {
  for (auto& e : Walk(root, shownOnly))
    if (auto t = as<T>(e); t && (!p || p(e))) return t;
  return nullptr;
}

// The text an element shows by itself: a text block's text, a boxed content's
// text, a menu item's text, a text box's text. Empty otherwise.
std::wstring OwnText(const Ref<UIElement>& e);
// All the texts an element and its descendants show, in tree order.
std::wstring AllText(const Ref<UIElement>& e, const std::wstring& separator = L" ");

// The first shown element whose own text equals `text` (type T when given).
Ref<UIElement> FindByText(const Ref<UIElement>& root, const std::wstring& text);
// The first shown button (or menu item) whose text, or one of whose
// descendants' text, equals `label`.
Ref<ButtonBase> FindButton(const Ref<UIElement>& root, const std::wstring& label);

// Clicks a button as a user would: flyouts open on the root that the button
// is not part of are dismissed first; a disabled or hidden button raises
// nothing. Returns whether Click was raised.
bool Click(const Ref<ButtonBase>& b);
// Clicks the first shown button labelled `label` under `root`; raises
// hresult_error(E_NOT_FOUND) when there is none.
bool ClickButton(const Ref<UIElement>& root, const std::wstring& label);
// Chooses a menu item labelled `label` in the open flyouts of `root`.
bool ClickMenuItem(const Ref<XamlRoot>& root, const std::wstring& label);
// Types into a text or password box (replacing its text).
bool Type(const Ref<TextControl>& field, const std::wstring& text);
// Toggles a check box, radio button or toggle switch.
bool Toggle(const Ref<UIElement>& e);
// Rests the pointer on a shown element as a user would: the scrollers it
// sits in scroll it into view, PointerEntered is raised and the element's tooltip, when it has one, opens on its root
// (the one open before closes). Returns whether a tooltip opened.
bool Hover(const Ref<UIElement>& e);

// ---- keyboard and pointer ------------------------------------------------------

// Presses a key as the keyboard would: the low-level keyboard hooks see it
// first, and a key they discard reaches nothing. Otherwise the thread's key
// state changes and KeyDown is raised on the root's focused element (a
// repeat when the key was already down). True when an element got it.
bool KeyDown(const Ref<XamlRoot>& root, int32_t virtualKey, bool injected = false);
bool KeyUp(const Ref<XamlRoot>& root, int32_t virtualKey, bool injected = false);
// Whether the thread's key state has the key down.
bool IsKeyDown(int32_t virtualKey);
// Moves the pointer over an element to `to` (element coordinates); `passed`
// are the points it went through on the way, oldest first.
void MovePointer(const Ref<UIElement>& e, Point to, const std::vector<Point>& passed = {});
enum class MouseButton { Left, Middle, Right, X1, X2 };
// Presses or releases a button over an element; the events carry every
// button held at that moment.
void PressPointer(const Ref<UIElement>& e, MouseButton button);
void ReleasePointer(const Ref<UIElement>& e, MouseButton button);
// Turns the wheel: 120 a detent, positive away from the user (or right).
void Wheel(const Ref<UIElement>& e, int32_t delta, bool horizontal = false);
// Focus leaves the root's focused element (the user went to another window).
void LoseFocus(const Ref<XamlRoot>& root);
// Forgets held buttons and the pointer's position (between tests).
void ResetPointer();

// Answers the dialog open on `root` with a button; false when no dialog is
// open or the button is not there or disabled.
bool AnswerDialog(const Ref<XamlRoot>& root, ContentDialogButton b);
// Answers by the button's text.
bool AnswerDialog(const Ref<XamlRoot>& root, const std::wstring& label);
Ref<ContentDialog> OpenDialog(const Ref<XamlRoot>& root);

// Every shown text under `root` in tree order (text blocks, text contents,
// menu items, text boxes, dialog titles and button texts).
std::vector<std::wstring> VisibleTexts(const Ref<UIElement>& root);
std::vector<std::wstring> VisibleTexts(const Ref<XamlRoot>& root);

// A stable indented dump of a tree: one line per element with its type and
// the properties that differ from their defaults. Colours show as #RRGGBB.
std::wstring Dump(const Ref<UIElement>& root, bool shownOnly = false);
// The content, open flyouts and open dialog of a root.
std::wstring Dump(const Ref<XamlRoot>& root, bool shownOnly = false);

}  // namespace pelora::platform::xaml::testing
