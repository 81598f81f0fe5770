//! The task benchmarks of task_benchmarks.cpp on Tokio's multi-thread
//! runtime, measured the same way and written in Google Benchmark's JSON
//! shape (one median per benchmark), so that report.py reads them alike.
//!
//!   bench-tokio --workers=N --benchmarks=NAME,... --repetitions=R --min-time=SECONDS --out=FILE
//!   bench-tokio --workers=N --scale=TASKS     TASKS tasks alive at once, one JSON line
//!
//! Tokio has no rendezvous channel: where the others use capacity 0, this
//! uses its bounded channel of capacity 1, the smallest it has.  It has no
//! wait group either: WaitGroup below is the usual one on an atomic count
//! and a Notify.
use std::future::Future;
use std::pin::Pin;
use std::sync::atomic::{AtomicBool, AtomicI64, Ordering};
use std::sync::Arc;
use std::time::{Duration, Instant};
use tokio::sync::{mpsc, Mutex, Notify, Semaphore};

struct WaitGroup {
    count: AtomicI64,
    zero: Notify,
}

impl WaitGroup {
    fn new(count: i64) -> Arc<WaitGroup> {
        Arc::new(WaitGroup { count: AtomicI64::new(count), zero: Notify::new() })
    }

    fn add(&self, n: i64) {
        if self.count.fetch_add(n, Ordering::AcqRel) + n == 0 {
            self.zero.notify_waiters();
        }
    }

    fn done(&self) {
        self.add(-1);
    }

    async fn wait(&self) {
        loop {
            // Made before the count is read, so that a notify_waiters
            // between the read and the await still reaches it.
            let zero = self.zero.notified();
            if self.count.load(Ordering::Acquire) == 0 {
                return;
            }
            zero.await;
        }
    }
}

/// What one timed run of a benchmark did: its operations and how long they
/// took, or what went wrong.
type Run = Result<(u64, Duration), String>;

/// One iteration: the driver yields once and its partner once, two switches.
async fn yield_switch(iterations: u64) -> Run {
    let stop = Arc::new(AtomicBool::new(false));
    let partner = {
        let stop = stop.clone();
        tokio::spawn(async move {
            while !stop.load(Ordering::Relaxed) {
                tokio::task::yield_now().await;
            }
        })
    };
    let begin = Instant::now();
    for _ in 0..iterations {
        tokio::task::yield_now().await;
    }
    let elapsed = begin.elapsed();
    stop.store(true, Ordering::Relaxed);
    partner.await.map_err(|error| error.to_string())?;
    Ok((iterations * 2, elapsed))
}

/// Tasks are started in batches and waited for, so that the ones not yet run
/// cannot pile up without bound.
async fn start_and_end(iterations: u64) -> Run {
    const BATCH: u64 = 64;
    let ended = WaitGroup::new(0);
    let begin = Instant::now();
    for i in 1..=iterations {
        ended.add(1);
        let task_ended = ended.clone();
        tokio::spawn(async move { task_ended.done() });
        if i % BATCH == 0 {
            ended.wait().await;
        }
    }
    ended.wait().await;
    Ok((iterations, begin.elapsed()))
}

/// Unbatched, unlike start_and_end: the driver awaits each task before it
/// starts the next, for the value it returns.
async fn start_and_join(iterations: u64) -> Run {
    let mut sum = 0i64;
    let begin = Instant::now();
    for _ in 0..iterations {
        sum += tokio::spawn(async { 42i64 }).await.map_err(|error| error.to_string())?;
    }
    let elapsed = begin.elapsed();
    if sum != 42 * iterations as i64 {
        return Err("a join lost its value".into());
    }
    Ok((iterations, elapsed))
}

/// One iteration: 8 tasks each take one lock 1,000 times to increment one
/// counter, nothing else inside; one operation is one increment.
async fn mutex_contention(iterations: u64) -> Run {
    const CONTENDERS: i64 = 8;
    const INCREMENTS_EACH: i64 = 1000;
    let begin = Instant::now();
    for _ in 0..iterations {
        let counter = Arc::new(Mutex::new(0i64));
        let mut contenders = Vec::with_capacity(CONTENDERS as usize);
        for _ in 0..CONTENDERS {
            let counter = counter.clone();
            contenders.push(tokio::spawn(async move {
                for _ in 0..INCREMENTS_EACH {
                    *counter.lock().await += 1;
                }
            }));
        }
        for contender in contenders {
            contender.await.map_err(|error| error.to_string())?;
        }
        if *counter.lock().await != CONTENDERS * INCREMENTS_EACH {
            return Err("the mutex let increments through at once".into());
        }
    }
    Ok((iterations * (CONTENDERS * INCREMENTS_EACH) as u64, begin.elapsed()))
}

/// The echo task of a round trip: sends back what it receives until the
/// channel closes.
fn start_echo() -> (mpsc::Sender<i64>, mpsc::Receiver<i64>, tokio::task::JoinHandle<()>) {
    let (ping, mut pinged) = mpsc::channel::<i64>(1);
    let (ponged, pong) = mpsc::channel::<i64>(1);
    let echo = tokio::spawn(async move {
        while let Some(value) = pinged.recv().await {
            if ponged.send(value).await.is_err() {
                break;
            }
        }
    });
    (ping, pong, echo)
}

async fn unbuffered_round_trip(iterations: u64) -> Run {
    let (ping, mut pong, echo) = start_echo();
    let mut value = 0i64;
    let begin = Instant::now();
    for _ in 0..iterations {
        ping.send(value).await.map_err(|error| error.to_string())?;
        value = pong.recv().await.ok_or("echo ended")? + 1;
    }
    let elapsed = begin.elapsed();
    std::hint::black_box(value);
    drop(ping);
    echo.await.map_err(|error| error.to_string())?;
    Ok((iterations, elapsed))
}

/// One iteration: 8 producers send 1,000 values each into a capacity-8
/// channel that the driver drains until the last producer's sender is gone.
async fn fan_in(iterations: u64) -> Run {
    const PRODUCERS: i64 = 8;
    const VALUES_EACH: i64 = 1000;
    const WANT_SUM: i64 = PRODUCERS * VALUES_EACH * (VALUES_EACH - 1) / 2;
    let begin = Instant::now();
    for _ in 0..iterations {
        let (values, mut received) = mpsc::channel::<i64>(8);
        for _ in 0..PRODUCERS {
            let values = values.clone();
            tokio::spawn(async move {
                for i in 0..VALUES_EACH {
                    if values.send(i).await.is_err() {
                        return;
                    }
                }
            });
        }
        drop(values);
        let mut sum = 0;
        while let Some(value) = received.recv().await {
            sum += value;
        }
        if sum != WANT_SUM {
            return Err("fan-in lost values".into());
        }
    }
    Ok((iterations * (PRODUCERS * VALUES_EACH) as u64, begin.elapsed()))
}

/// One iteration: 10,000 tasks started, each calls done(), the driver's wait
/// returns.
async fn wait_group_10000(iterations: u64) -> Run {
    const TASKS: i64 = 10000;
    let begin = Instant::now();
    for _ in 0..iterations {
        let all = WaitGroup::new(TASKS);
        for _ in 0..TASKS {
            let all = all.clone();
            tokio::spawn(async move { all.done() });
        }
        all.wait().await;
    }
    Ok((iterations, begin.elapsed()))
}

/// A node starts ten children on one channel and sends the sum of what they
/// send; a leaf sends its own number.  Boxed because it starts itself.
fn skynet_node(parent: mpsc::Sender<i64>, number: i64, leaves: i64) -> Pin<Box<dyn Future<Output = ()> + Send>> {
    Box::pin(async move {
        if leaves == 1 {
            let _ = parent.send(number).await;
            return;
        }
        const WIDTH: i64 = 10;
        let (sums, mut received) = mpsc::channel::<i64>(1);
        let child_leaves = leaves / WIDTH;
        for i in 0..WIDTH {
            tokio::spawn(skynet_node(sums.clone(), number + i * child_leaves, child_leaves));
        }
        let mut sum = 0;
        for _ in 0..WIDTH {
            sum += received.recv().await.unwrap_or(0);
        }
        let _ = parent.send(sum).await;
    })
}

async fn skynet(iterations: u64, leaves: i64) -> Run {
    let begin = Instant::now();
    for _ in 0..iterations {
        let (result, mut received) = mpsc::channel::<i64>(1);
        tokio::spawn(skynet_node(result, 0, leaves));
        if received.recv().await != Some(leaves * (leaves - 1) / 2) {
            return Err("skynet sum is wrong".into());
        }
    }
    Ok((iterations, begin.elapsed()))
}

/// Arithmetic that the compiler cannot fold away, since each step needs the
/// one before: task_benchmarks.cpp computes the same, step for step.
fn compute(seed: u64, steps: i64) -> u64 {
    let mut value = seed;
    for _ in 0..steps {
        value = value.wrapping_mul(6364136223846793005).wrapping_add(1442695040888963407);
        value ^= value >> 29;
    }
    value
}

fn compute_share(share: i64) -> u64 {
    const STEPS_PER_SHARE: i64 = 2000000;
    compute(share as u64 + 1, STEPS_PER_SHARE)
}

/// One iteration: the driver starts shares − 1 tasks that each compute one
/// share, computes the last share itself and awaits them all.
async fn fork_join(iterations: u64, shares: i64) -> Run {
    let want_sum = (0..shares).map(compute_share).fold(0, u64::wrapping_add);
    let begin = Instant::now();
    for _ in 0..iterations {
        let started: Vec<_> = (1..shares).map(|share| tokio::spawn(async move { compute_share(share) })).collect();
        let mut sum = compute_share(0);
        for task in started {
            sum = sum.wrapping_add(task.await.map_err(|error| error.to_string())?);
        }
        if sum != want_sum {
            return Err("a fork-join lost a share".into());
        }
    }
    Ok((iterations, begin.elapsed()))
}

/// One iteration: the driver starts one task and computes for 20 ms without
/// an await; the time counted is from just before the start to the moment
/// the started task begins.  Only another worker can run it meanwhile.
async fn stranding(iterations: u64) -> Run {
    const STARTER_COMPUTES: Duration = Duration::from_millis(20);
    let mut waited = Duration::ZERO;
    for _ in 0..iterations {
        let start = Instant::now();
        let started = tokio::spawn(async {
            let began = Instant::now();
            std::hint::black_box(compute_share(1));
            began
        });
        let mut value = 0;
        while start.elapsed() < STARTER_COMPUTES {
            value = compute(value, 1000);
        }
        std::hint::black_box(value);
        waited += started.await.map_err(|error| error.to_string())? - start;
    }
    Ok((iterations, waited))
}

/// N tasks alive at once: each parks on one gate, and once all have started
/// the gate is closed, which releases them all.
async fn scale(tasks: i64) -> Run {
    let begin = Instant::now();
    let gate = Arc::new(Semaphore::new(0));
    let started = WaitGroup::new(tasks);
    let ended = WaitGroup::new(tasks);
    for _ in 0..tasks {
        let (gate, started, ended) = (gate.clone(), started.clone(), ended.clone());
        tokio::spawn(async move {
            started.done();
            let _ = gate.acquire().await;
            ended.done();
        });
    }
    started.wait().await;
    gate.close();
    ended.wait().await;
    Ok((tasks as u64, begin.elapsed()))
}

/// One timed run of the named benchmark.  Each runs in a started driver task
/// as in task_benchmarks.cpp, but main_round_trip, which runs in the task
/// that block_on drives on the main thread.
fn run_once(runtime: &tokio::runtime::Runtime, name: &str, iterations: u64) -> Run {
    let driver: Pin<Box<dyn Future<Output = Run> + Send>> = match name {
        "yield_switch" => Box::pin(yield_switch(iterations)),
        "start_and_end" => Box::pin(start_and_end(iterations)),
        "start_and_join" => Box::pin(start_and_join(iterations)),
        "mutex_contention" => Box::pin(mutex_contention(iterations)),
        "unbuffered_round_trip" => Box::pin(unbuffered_round_trip(iterations)),
        "main_round_trip" => return runtime.block_on(unbuffered_round_trip(iterations)),
        "fan_in" => Box::pin(fan_in(iterations)),
        "wait_group_10000" => Box::pin(wait_group_10000(iterations)),
        "stranding" => Box::pin(stranding(iterations)),
        _ => match name.split_once('/').map(|(base, count)| (base, count.parse())) {
            Some(("skynet", Ok(leaves))) => Box::pin(skynet(iterations, leaves)),
            Some(("fork_join", Ok(shares))) => Box::pin(fork_join(iterations, shares)),
            _ => return Err(format!("no benchmark {name}")),
        },
    };
    runtime.block_on(async { runtime.spawn(driver).await.map_err(|error| error.to_string())? })
}

/// Operations per second, the median of the repetitions.  As Google
/// Benchmark does, the first repetition grows the iteration count until a
/// run takes min_time; the others repeat that count.
fn measure(runtime: &tokio::runtime::Runtime, name: &str, repetitions: usize, min_time: f64) -> Result<f64, String> {
    let mut iterations = 1u64;
    let mut rates = Vec::new();
    loop {
        let (operations, elapsed) = run_once(runtime, name, iterations)?;
        let seconds = elapsed.as_secs_f64();
        if seconds >= min_time {
            rates.push(operations as f64 / seconds);
            break;
        }
        let growth = if seconds > min_time / 10.0 { min_time * 1.4 / seconds } else { 10.0 };
        iterations = ((iterations as f64 * growth) as u64).max(iterations + 1);
    }
    while rates.len() < repetitions {
        let (operations, elapsed) = run_once(runtime, name, iterations)?;
        rates.push(operations as f64 / elapsed.as_secs_f64());
    }
    rates.sort_by(f64::total_cmp);
    Ok(rates[rates.len() / 2])
}

/// A field of /proc/self/status, in KiB.
fn status_kib(field: &str) -> i64 {
    let status = std::fs::read_to_string("/proc/self/status").unwrap_or_default();
    status
        .lines()
        .find_map(|line| line.strip_prefix(field)?.strip_prefix(':')?.trim().strip_suffix("kB")?.trim().parse().ok())
        .unwrap_or(-1)
}

fn benchmark_json(name: &str, repetitions: usize, measured: Result<f64, String>) -> String {
    let common = format!(
        "\"name\": \"{name}/real_time_median\", \"run_name\": \"{name}/real_time\", \"run_type\": \"aggregate\", \
         \"aggregate_name\": \"median\", \"repetitions\": {repetitions}"
    );
    match measured {
        Ok(rate) if name.starts_with("skynet/") => {
            format!("{{{common}, \"items_per_second\": {rate:e}, \"peak_kib\": {}}}", status_kib("VmHWM"))
        }
        Ok(rate) => format!("{{{common}, \"items_per_second\": {rate:e}}}"),
        Err(error) => format!("{{{common}, \"error_occurred\": true, \"error_message\": {error:?}}}"),
    }
}

fn main() {
    let mut workers = 1;
    let mut names = Vec::new();
    let mut repetitions = 5;
    let mut min_time = 0.2;
    let mut out = None;
    let mut scale_tasks = None;
    for argument in std::env::args().skip(1) {
        let (flag, value) = argument.split_once('=').unwrap_or((&argument, ""));
        match flag {
            "--workers" => workers = value.parse().expect("--workers=N"),
            "--benchmarks" => names = value.split(',').map(String::from).collect(),
            "--repetitions" => repetitions = value.parse().expect("--repetitions=N"),
            "--min-time" => min_time = value.parse().expect("--min-time=SECONDS"),
            "--out" => out = Some(value.to_string()),
            "--scale" => scale_tasks = Some(value.parse::<i64>().expect("--scale=TASKS")),
            _ => {
                eprintln!("bench-tokio: unknown argument {argument}");
                std::process::exit(2);
            }
        }
    }
    let runtime = tokio::runtime::Builder::new_multi_thread().worker_threads(workers).build().expect("runtime");
    if let Some(tasks) = scale_tasks {
        let rss_before = status_kib("VmRSS");
        let (_, elapsed) = runtime.block_on(async { tokio::spawn(scale(tasks)).await.unwrap() }).unwrap();
        println!(
            "{{\"tasks\": {tasks}, \"seconds\": {:.9}, \"rss_before_kib\": {rss_before}, \"peak_kib\": {}}}",
            elapsed.as_secs_f64(),
            status_kib("VmHWM")
        );
        return;
    }
    let mut entries = Vec::new();
    let mut failed = false;
    for name in &names {
        let measured = measure(&runtime, name, repetitions, min_time);
        match &measured {
            Ok(rate) => eprintln!("{name}: {:.1} ns per op", 1e9 / rate),
            Err(error) => {
                eprintln!("{name}: {error}");
                failed = true;
            }
        }
        entries.push(benchmark_json(name, repetitions, measured));
    }
    let json = format!("{{\"benchmarks\": [\n  {}\n]}}\n", entries.join(",\n  "));
    match out {
        Some(path) => std::fs::write(&path, json).expect("writing the results"),
        None => print!("{json}"),
    }
    std::process::exit(if failed { 1 } else { 0 });
}
