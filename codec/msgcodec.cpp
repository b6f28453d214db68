#include "msgcodec.h"
