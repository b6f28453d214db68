#include "consolelog.h"
