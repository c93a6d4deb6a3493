// tallybird: the robot over XMPP.

#include "chat_link.h"
#include "robot.h"

int main(int argc, char** argv) { runRobot(argc, argv, jabberClient); }
