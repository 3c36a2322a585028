#include "app/images.h"

#include "app/images/bannerimage.xpm"
#include "app/images/iconimage.xpm"
