/*
 * Hands the whole program to velad_main and returns its result.
 */
#include "velad_log.h"

int main(int argc, char **argv)
{
	return velad_main(argc, argv);
}
