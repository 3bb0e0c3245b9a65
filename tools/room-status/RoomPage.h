#pragma once

// The live page: fixed HTML, style and script. The script fills the table
// from /rows.json with text nodes only, and the page's policy allows no
// script but this one, so a report's text can never become markup.

extern const char* const RoomPageHtml;
extern const char* const RoomPageStyle;
extern const char* const RoomPageScript;
