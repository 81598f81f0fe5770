//! The yardstick for the echo benchmark: a TCP echo server on Tokio's
//! multi-thread runtime, a task per connection that writes back whatever it
//! reads until the peer closes.  It listens on a loopback port the system
//! picks, prints that port on a line of its own, and serves until it is
//! killed; whoever measures it reads its peak memory from /proc first.
//!
//!   echo_server --workers=N
use std::io::Write;
use tokio::io::{AsyncReadExt, AsyncWriteExt};
use tokio::net::{TcpListener, TcpStream};

async fn echo(mut connection: TcpStream) {
    let mut buffer = [0u8; 1024];
    loop {
        let count = match connection.read(&mut buffer).await {
            Ok(0) | Err(_) => return,
            Ok(count) => count,
        };
        if connection.write_all(&buffer[..count]).await.is_err() {
            return;
        }
    }
}

fn main() {
    let mut workers = 1;
    for argument in std::env::args().skip(1) {
        match argument.split_once('=') {
            Some(("--workers", value)) => workers = value.parse().expect("--workers=N"),
            _ => {
                eprintln!("echo_server: unknown argument {argument}");
                std::process::exit(2);
            }
        }
    }
    let runtime =
        tokio::runtime::Builder::new_multi_thread().worker_threads(workers).enable_io().build().expect("runtime");
    runtime.block_on(async {
        let listener = TcpListener::bind("127.0.0.1:0").await.expect("a loopback port");
        let port = listener.local_addr().expect("the port").port();
        let mut out = std::io::stdout();
        writeln!(out, "{port}").and_then(|_| out.flush()).expect("printing the port");
        loop {
            match listener.accept().await {
                Ok((connection, _)) => {
                    // Each message waits for its echo: Nagle's delay would hold the echo back.
                    let _ = connection.set_nodelay(true);
                    tokio::spawn(echo(connection));
                }
                Err(error) => eprintln!("echo_server: accept: {error}"),
            }
        }
    });
}
