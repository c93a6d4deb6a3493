// tallybird_standin: the robot with the terminal in place of the chat connection.

#include "console_link.h"
#include "robot.h"

int main(int argc, char** argv) { runRobot(argc, argv, consoleClient); }
