#include "wrenuploaderserial.h"
