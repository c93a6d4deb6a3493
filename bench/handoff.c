/* What one hand-over between two threads costs on this machine: a mutex and condition
 * variable queue of one item, the way a bounded queue passes a command from one thread to a
 * thread asleep in take(). Prints the median and 90th percentile of the one-way delay, the
 * waking thread's CPU time per hand-over, and how long the signalling call takes.
 *
 * usage: handoff [COUNT] */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t filled = PTHREAD_COND_INITIALIZER;
static pthread_cond_t emptied = PTHREAD_COND_INITIALIZER;
static int64_t slot;  /* the send time of the item in the queue, 0 when empty */
static int64_t *delays;
static int64_t *signal_calls;
static long count;
static double consumer_cpu_s;

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static double thread_cpu_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void *consumer(void *arg) {
  (void)arg;
  double cpu0 = thread_cpu_s();
  for (long i = 0; i < count; ++i) {
    pthread_mutex_lock(&lock);
    while (!slot) pthread_cond_wait(&filled, &lock);
    delays[i] = now_ns() - slot;
    slot = 0;
    pthread_mutex_unlock(&lock);
    pthread_cond_signal(&emptied);
  }
  consumer_cpu_s = thread_cpu_s() - cpu0;
  return NULL;
}

static int compare(const void *a, const void *b) {
  int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  count = argc > 1 ? atol(argv[1]) : 5000;
  delays = calloc((size_t)count, sizeof *delays);
  signal_calls = calloc((size_t)count, sizeof *signal_calls);
  pthread_t thread;
  pthread_create(&thread, NULL, consumer, NULL);
  for (long i = 0; i < count; ++i) {
    usleep(200); /* like a command arriving now and then: the consumer is asleep */
    pthread_mutex_lock(&lock);
    while (slot) pthread_cond_wait(&emptied, &lock);
    slot = now_ns();
    pthread_mutex_unlock(&lock);
    int64_t before = now_ns();
    pthread_cond_signal(&filled);
    signal_calls[i] = now_ns() - before;
  }
  pthread_join(thread, NULL);
  qsort(delays, (size_t)count, sizeof *delays, compare);
  qsort(signal_calls, (size_t)count, sizeof *signal_calls, compare);
  printf("hand-over delay p50 %.1f µs, p90 %.1f µs; the woken thread's CPU %.1f µs per "
         "hand-over; pthread_cond_signal p50 %.1f µs (%ld hand-overs)\n",
         (double)delays[count / 2] / 1000.0, (double)delays[count * 9 / 10] / 1000.0,
         consumer_cpu_s / (double)count * 1e6, (double)signal_calls[count / 2] / 1000.0, count);
  return 0;
}
