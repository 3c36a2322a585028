// The two built-in pictures, drawn by tools/mkimages/mkimages.py.
#pragma once

extern const char* const iconimage[];    // 32 x 32, window icon and About box
extern const char* const bannerimage[];  // 463 x 55, top of the search dialog
