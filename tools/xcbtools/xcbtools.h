#pragma once

// Small X11 helpers (plain libxcb) shared by the tools that look at and act
// on the program's windows from outside: uiping and viewercycle.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace xcbtools {

inline xcb_atom_t intern(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_NONE);
    std::free(r);
    return atom;
}

// A window property as bytes (empty when missing).
inline std::string property(xcb_connection_t *c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type)
{
    xcb_get_property_reply_t *r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 4096), nullptr);
    std::string value;
    if (r) {
        const int length = xcb_get_property_value_length(r);
        value.assign(static_cast<const char *>(xcb_get_property_value(r)), static_cast<size_t>(std::max(0, length)));
        std::free(r);
    }
    return value;
}

inline std::vector<uint32_t> property32(xcb_connection_t *c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type)
{
    const std::string bytes = property(c, w, name, type);
    std::vector<uint32_t> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

// The children of `parent` that are mapped and viewable, bottom to top.
inline std::vector<xcb_window_t> viewableChildren(xcb_connection_t *c, xcb_window_t parent)
{
    std::vector<xcb_window_t> viewable;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
    if (!tree)
        return viewable;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    for (int i = 0; i < count; ++i) {
        xcb_get_window_attributes_reply_t *attributes = xcb_get_window_attributes_reply(
            c, xcb_get_window_attributes(c, children[i]), nullptr);
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
            viewable.push_back(children[i]);
        std::free(attributes);
    }
    std::free(tree);
    return viewable;
}

// The process a window carries in _NET_WM_PID (`pidAtom`); 0 when none.
inline long windowPid(xcb_connection_t *c, xcb_window_t w, xcb_atom_t pidAtom)
{
    const std::vector<uint32_t> pids = property32(c, w, pidAtom, XCB_ATOM_CARDINAL);
    return pids.empty() ? 0 : long(pids.front());
}

// A window's title: its _NET_WM_NAME (`netName`, of type `utf8`), else its
// WM_NAME.
inline std::string windowTitle(xcb_connection_t *c, xcb_window_t w, xcb_atom_t netName, xcb_atom_t utf8)
{
    std::string name = property(c, w, netName, utf8);
    if (name.empty())
        name = property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    return name;
}

inline std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    return s;
}

inline bool contains(const std::string &haystack, const std::string &needle)
{
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

// An operator's click at (x, y) of window w through XTEST: the pointer moved
// there first, then the left button pressed and released. False when the
// window's position cannot be had.
inline bool click(xcb_connection_t *c, xcb_window_t root, xcb_window_t w, int x, int y)
{
    xcb_translate_coordinates_reply_t *t = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, w, root, int16_t(x), int16_t(y)), nullptr);
    if (!t)
        return false;
    const int16_t rx = t->dst_x, ry = t->dst_y;
    std::free(t);
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, rx, ry, 0);
    xcb_flush(c);
    usleep(60'000); // the program sees the pointer enter the button first
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    usleep(60'000);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    return true;
}

} // namespace xcbtools
