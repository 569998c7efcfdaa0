// Looks at and acts on the main window of one process on the X server in
// DISPLAY (its top-level windows of at least 400 x 400, matched by their
// _NET_WM_PID property):
//   app_x_window <pid> state  prints "shown" when such a window is mapped,
//                             else "hidden"; exit 3 when the process has none
//   app_x_window <pid> close  asks the window to close, the way a title bar's
//                             close button does, and stands in for a window
//                             manager meanwhile: when the application then
//                             asks for the window to be iconified, unmaps it
//                             and sets its WM_STATE to iconic; exit 4 when no
//                             such request comes within 10 s, 5 when another
//                             window manager runs
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

bool ownedBy(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pidAtom, uint32_t pid) {
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
  const bool owned = reply && reply->format == 32 && xcb_get_property_value_length(reply) == 4 &&
                     *static_cast<const uint32_t*>(xcb_get_property_value(reply)) == pid;
  std::free(reply);
  return owned;
}

bool mapped(xcb_connection_t* c, xcb_window_t w) {
  xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  const bool result = a && a->map_state != XCB_MAP_STATE_UNMAPPED;
  std::free(a);
  return result;
}

// Carries out a client's configure request unchanged.
void configureAsAsked(xcb_connection_t* c, const xcb_configure_request_event_t* e) {
  std::vector<uint32_t> values;
  const uint16_t mask = e->value_mask;
  if (mask & XCB_CONFIG_WINDOW_X) values.push_back(uint32_t(int32_t(e->x)));
  if (mask & XCB_CONFIG_WINDOW_Y) values.push_back(uint32_t(int32_t(e->y)));
  if (mask & XCB_CONFIG_WINDOW_WIDTH) values.push_back(e->width);
  if (mask & XCB_CONFIG_WINDOW_HEIGHT) values.push_back(e->height);
  if (mask & XCB_CONFIG_WINDOW_BORDER_WIDTH) values.push_back(e->border_width);
  if (mask & XCB_CONFIG_WINDOW_SIBLING) values.push_back(e->sibling);
  if (mask & XCB_CONFIG_WINDOW_STACK_MODE) values.push_back(e->stack_mode);
  xcb_configure_window(c, e->window, mask, values.data());
}

int closeAndIconify(xcb_connection_t* c, xcb_window_t root, const std::vector<xcb_window_t>& windows) {
  const uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  if (xcb_generic_error_t* error =
          xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &redirect))) {
    std::free(error);
    return 5;
  }
  const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS"), deleteWindow = atom(c, "WM_DELETE_WINDOW");
  const xcb_atom_t changeState = atom(c, "WM_CHANGE_STATE"), wmState = atom(c, "WM_STATE");
  for (xcb_window_t w : windows) {
    xcb_client_message_event_t message = {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = w;
    message.type = protocols;
    message.data.data32[0] = deleteWindow;
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  }
  xcb_flush(c);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    xcb_generic_event_t* event = xcb_poll_for_event(c);
    if (!event) {
      if (xcb_connection_has_error(c)) return 1;
      pollfd fd = {xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&fd, 1, 50);
      continue;
    }
    bool iconified = false;
    switch (event->response_type & 0x7f) {
      case XCB_CLIENT_MESSAGE: {
        const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
        const bool ours = std::find(windows.begin(), windows.end(), m->window) != windows.end();
        if (ours && m->type == changeState && m->data.data32[0] == 3 /* IconicState */) {
          xcb_unmap_window(c, m->window);
          const uint32_t iconic[2] = {3, XCB_WINDOW_NONE};
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, m->window, wmState, wmState, 32, 2, iconic);
          iconified = true;
        }
        break;
      }
      case XCB_MAP_REQUEST:
        xcb_map_window(c, reinterpret_cast<const xcb_map_request_event_t*>(event)->window);
        break;
      case XCB_CONFIGURE_REQUEST:
        configureAsAsked(c, reinterpret_cast<const xcb_configure_request_event_t*>(event));
        break;
      default:
        break;
    }
    std::free(event);
    xcb_flush(c);
    if (iconified) return 0;
  }
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const uint32_t pid = uint32_t(std::strtoul(argv[1], nullptr, 10));
  const bool close = std::strcmp(argv[2], "close") == 0;
  if (!close && std::strcmp(argv[2], "state") != 0) return 2;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");

  std::vector<xcb_window_t> windows;
  if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
      const bool large = g && g->width >= 400 && g->height >= 400;
      std::free(g);
      if (large && ownedBy(c, children[i], pidAtom, pid)) windows.push_back(children[i]);
    }
    std::free(tree);
  }
  int status = 3;
  if (!windows.empty() && close) {
    std::vector<xcb_window_t> shown;
    for (xcb_window_t w : windows)
      if (mapped(c, w)) shown.push_back(w);
    status = shown.empty() ? 3 : closeAndIconify(c, root, shown);
  } else if (!windows.empty()) {
    bool any = false;
    for (xcb_window_t w : windows) any = any || mapped(c, w);
    std::puts(any ? "shown" : "hidden");
    status = 0;
  }
  // A round trip, so that the server has carried out every request before
  // the connection goes (it may drop what is still unread then).
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  return status;
}
