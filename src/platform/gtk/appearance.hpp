// The light or dark appearance of the program's windows and pages follows the desktop's.
#pragma once

namespace quillaret::platform::gtk {

// Main thread, after GTK is initialised. A later call (another backend in the same process)
// only asks the portal for its current value again.
//
// The web views report a dark preference to pages (prefers-color-scheme) when GTK has one: a
// dark theme (chosen in the desktop's settings, or forced as in GTK_THEME=Adwaita:dark) or
// gtk-application-prefer-dark-theme, also when either changes while the program runs. GTK 3
// does not read the desktop portal's colour scheme (org.freedesktop.appearance color-scheme);
// where a portal runs on the session bus, this reads it at start and follows its changes by
// setting gtk-application-prefer-dark-theme, for the windows and the pages alike.
void follow_desktop_appearance();

}  // namespace quillaret::platform::gtk
