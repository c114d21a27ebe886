// The stand-in game of the play on a real Java runtime. It shows what reached the JVM (its
// arguments, each also as the hexadecimal of its UTF-8 bytes, the heap limit, the class path,
// the runtime's version), reads the launch ticket from its standard input without showing it
// (only its length, whether a line end closed it and its SHA-256), leaves the exit note in its
// working folder and quits.
//
// Arguments: "--reason R" puts the reason R into the exit note, a disconnect by the server.

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;

public final class StandinGame {
  private StandinGame() {}

  public static void main(String[] args) throws Exception {
    String reason = "";
    for (int i = 0; i < args.length; ++i) {
      System.out.println("game arg " + args[i]);
      if (args[i].equals("--reason") && i + 1 < args.length) reason = args[i + 1];
    }
    // Each argument's bytes as well, which no line break or encoding of the output can blur.
    for (String arg : args) {
      StringBuilder hex = new StringBuilder();
      for (byte b : arg.getBytes(StandardCharsets.UTF_8)) hex.append(String.format("%02x", b));
      System.out.println("game arg-hex " + hex);
    }
    System.out.println("game version " + Runtime.version().feature());
    System.out.println("game max-memory " + Runtime.getRuntime().maxMemory());
    System.out.println("game class-path " + System.getProperty("java.class.path"));

    byte[] input = System.in.readAllBytes();
    int end = 0;
    while (end < input.length && input[end] != '\n') ++end;
    byte[] digest = MessageDigest.getInstance("SHA-256").digest(java.util.Arrays.copyOf(input, end));
    StringBuilder hex = new StringBuilder();
    for (byte b : digest) hex.append(String.format("%02x", b));
    System.out.println("game ticket bytes " + end + " line-end " + (end < input.length)
        + " sha256 " + hex);

    String note = "{\"format\":1,\"kind\":\"disconnect\",\"reason\":\"" + reason
        + "\",\"message\":\"\"}";
    Files.write(Path.of("launcher-exit.json"), note.getBytes(StandardCharsets.UTF_8));
    System.out.println("game quits");
  }
}
