// Homing engine. (Placeholder until homing lands.)
#include "planner_home.h"

volatile autohome_st Autohome;

void All_axis_go_origin() {}
