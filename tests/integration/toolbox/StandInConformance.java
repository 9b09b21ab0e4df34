// Drives the host stand-in (sim/host/ibmi_standin.py) with IBM's own Toolbox for Java, so the
// stand-in is shown to speak the host servers' real data streams: sign-on at password levels
// 0 and 2, data queues, program calls of the list APIs, and refusals; and the same sign-on and
// data queues through the secure servers with the Toolbox's SecureAS400, which trusts the test
// CA through a Java trust store made at run time.
//
// Usage: java -cp jt400.jar:classes StandInConformance /usr/bin/python3 path/to/ibmi_standin.py
//            [--serve-untrusted-certificate]
// Exits 0 when every check holds; otherwise prints the first mismatch and exits 1. With
// --serve-untrusted-certificate the secure servers show a certificate from a CA the Toolbox
// does not trust, and the secure checks alone run: they must fail.

import com.ibm.as400.access.AS400;
import com.ibm.as400.access.AS400Exception;
import com.ibm.as400.access.AS400Message;
import com.ibm.as400.access.AS400SecurityException;
import com.ibm.as400.access.CommandCall;
import com.ibm.as400.access.DataQueue;
import com.ibm.as400.access.DataQueueEntry;
import com.ibm.as400.access.ObjectDoesNotExistException;
import com.ibm.as400.access.ProgramCall;
import com.ibm.as400.access.ProgramParameter;
import com.ibm.as400.access.SecureAS400;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.io.PrintWriter;
import java.lang.reflect.Constructor;
import java.lang.reflect.Method;
import java.net.Socket;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.TreeSet;
import java.util.concurrent.atomic.AtomicReference;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;

public class StandInConformance {
    static final Charset HOST = Charset.forName("Cp037");
    static final int SPACE_SIZE = 11264;

    static class Mismatch extends RuntimeException {
        Mismatch(String what) { super(what); }
    }

    static void check(boolean ok, String what) {
        if (!ok) throw new Mismatch(what);
    }

    // One stand-in process with its ports, stopped when closed.
    static class StandIn implements AutoCloseable {
        final Process process;
        final Path dir;
        final int portMapper, signon, dataQueue, command, control;

        StandIn(String python, String script, int level, String... users) throws Exception {
            this(python, script, level, List.of(), users);
        }

        StandIn(String python, String script, int level, List<String> options, String... users)
                throws Exception {
            dir = Files.createTempDirectory("standin-conformance-");
            List<String> cmd = new ArrayList<>(List.of(python, script, "--state-dir",
                dir.resolve("state").toString(), "--password-level", String.valueOf(level)));
            cmd.addAll(options);
            for (String u : users) { cmd.add("--user"); cmd.add(u); }
            process = new ProcessBuilder(cmd)
                .redirectError(dir.resolve("stderr.txt").toFile()).start();
            BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream(),
                StandardCharsets.UTF_8));
            String line = out.readLine();
            if (line == null)
                throw new Mismatch("stand-in did not start: " + Files.readString(dir.resolve("stderr.txt")));
            portMapper = port(line, "portmapper");
            signon = port(line, "signon");
            dataQueue = port(line, "dataqueue");
            command = port(line, "command");
            control = port(line, "control");
        }

        static int port(String json, String name) {
            Matcher m = Pattern.compile("\"" + name + "\":\\s*(\\d+)").matcher(json);
            if (!m.find()) throw new Mismatch("no " + name + " port in " + json);
            return Integer.parseInt(m.group(1));
        }

        String control(String request) throws IOException {
            try (Socket s = new Socket("127.0.0.1", control)) {
                s.setSoTimeout(20000);
                PrintWriter w = new PrintWriter(s.getOutputStream(), true, StandardCharsets.UTF_8);
                w.println(request);
                return new BufferedReader(new InputStreamReader(s.getInputStream(),
                    StandardCharsets.UTF_8)).readLine();
            }
        }

        void fault(String mode, boolean on) throws IOException {
            String answer = control("{\"op\":\"fault\",\"mode\":\"" + mode + "\",\"on\":" + on + "}");
            check(answer.contains("\"ok\": true"), "fault switch answered " + answer);
        }

        // Asks the stand-in's port mapper with the Toolbox's own port-map request and reply
        // classes (the Toolbox itself only ever asks port 449).
        int mapPort(String service) throws Exception {
            Class<?> reqClass = Class.forName("com.ibm.as400.access.AS400PortMapDS");
            Class<?> repClass = Class.forName("com.ibm.as400.access.AS400PortMapReplyDS");
            Constructor<?> reqNew = reqClass.getDeclaredConstructor(String.class);
            Constructor<?> repNew = repClass.getDeclaredConstructor();
            reqNew.setAccessible(true);
            repNew.setAccessible(true);
            Method write = reqClass.getDeclaredMethod("write", OutputStream.class);
            Method read = repClass.getDeclaredMethod("read", InputStream.class);
            Method getPort = repClass.getDeclaredMethod("getPort");
            write.setAccessible(true);
            read.setAccessible(true);
            getPort.setAccessible(true);
            try (Socket s = new Socket("127.0.0.1", portMapper)) {
                s.setSoTimeout(10000);
                write.invoke(reqNew.newInstance(service), s.getOutputStream());
                Object reply = repNew.newInstance();
                read.invoke(reply, s.getInputStream());
                return (Integer) getPort.invoke(reply);
            } catch (java.lang.reflect.InvocationTargetException e) {
                if (e.getCause() instanceof Exception) throw (Exception) e.getCause();
                throw e;
            }
        }

        // A system object whose service ports come from the stand-in's port mapper.
        AS400 system(String user, String password) throws Exception {
            AS400 sys = new AS400("127.0.0.1", user, password);
            sys.setGuiAvailable(false);
            sys.setServicePort(AS400.SIGNON, mapPort("as-signon"));
            sys.setServicePort(AS400.DATAQUEUE, mapPort("as-dtaq"));
            sys.setServicePort(AS400.COMMAND, mapPort("as-rmtcmd"));
            return sys;
        }

        // The same through the secure servers the port mapper names with "-s".
        AS400 secureSystem(String user, String password) throws Exception {
            AS400 sys = new SecureAS400("127.0.0.1", user, password);
            sys.setGuiAvailable(false);
            sys.setServicePort(AS400.SIGNON, mapPort("as-signon-s"));
            sys.setServicePort(AS400.DATAQUEUE, mapPort("as-dtaq-s"));
            sys.setServicePort(AS400.COMMAND, mapPort("as-rmtcmd-s"));
            return sys;
        }

        // "signon tls 7003" for each data stream the servers took.
        List<String> streams() throws IOException {
            Path log = dir.resolve("state/host-streams.log");
            return Files.exists(log) ? Files.readAllLines(log) : List.of();
        }

        @Override
        public void close() throws Exception {
            process.destroy();
            process.waitFor();
            try (Stream<Path> all = Files.walk(dir)) {
                all.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
            }
        }
    }

    static byte[] host(String text) { return text.getBytes(HOST); }

    static byte[] hostField(String text, int width) {
        byte[] b = new byte[width];
        Arrays.fill(b, (byte) 0x40);
        byte[] t = host(text);
        System.arraycopy(t, 0, b, 0, Math.min(width, t.length));
        return b;
    }

    static byte[] concat(byte[] a, byte[] b) {
        byte[] r = Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, r, a.length, b.length);
        return r;
    }

    static byte[] int4(int v) {
        return new byte[] {(byte) (v >>> 24), (byte) (v >>> 16), (byte) (v >>> 8), (byte) v};
    }

    static int int4(byte[] b, int at) {
        return ((b[at] & 0xFF) << 24) | ((b[at + 1] & 0xFF) << 16) | ((b[at + 2] & 0xFF) << 8) | (b[at + 3] & 0xFF);
    }

    static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) s.append(String.format("%02X", x));
        return s.toString();
    }

    static void expectSecurity(int returnCode, ThrowingRunnable action, String what) throws Exception {
        try {
            action.run();
        } catch (AS400SecurityException e) {
            check(e.getReturnCode() == returnCode,
                what + ": return code " + e.getReturnCode() + " (" + e.getMessage() + "), want " + returnCode);
            return;
        }
        throw new Mismatch(what + ": no security exception");
    }

    interface ThrowingRunnable { void run() throws Exception; }

    // Sign-on through the sign-on server, then a data queue round trip, which signs on again
    // to the data queue server with its own seeds.
    static void signOnAndQueue(StandIn host, String user, String password) throws Exception {
        AS400 sys = host.system(user, password);
        try {
            sys.connectService(AS400.SIGNON);
            check(sys.isConnected(AS400.SIGNON), user + " not signed on");
            check(sys.getVRM() == 0x00070300, "server version " + Integer.toHexString(sys.getVRM()));
            DataQueue dq = new DataQueue(sys, "/QSYS.LIB/CODATA1.LIB/" + user.substring(0, Math.min(8, user.length())) + "Q.DTAQ");
            dq.create(100);
            dq.write(host("PING " + user));
            DataQueueEntry e = dq.read();
            check(e != null && Arrays.equals(e.getData(), host("PING " + user)), "entry round trip for " + user);
            dq.delete();
        } finally {
            sys.disconnectAllServices();
        }
    }

    static void passwordLevel0(String python, String script) throws Exception {
        try (StandIn host = new StandIn(python, script, 0, "KESTRELO:SECRET1",
                "ABCDEFGHIJ:PASSWORD10", "NUMERIC:12345")) {
            signOnAndQueue(host, "KESTRELO", "SECRET1");
            signOnAndQueue(host, "KESTRELO", "secret1");        // level 0 ignores case
            signOnAndQueue(host, "ABCDEFGHIJ", "PASSWORD10");   // folded user, two-part token
            signOnAndQueue(host, "NUMERIC", "12345");           // digits get a leading Q
            AS400 wrong = host.system("KESTRELO", "SECRET2");
            expectSecurity(AS400SecurityException.PASSWORD_INCORRECT,
                () -> wrong.connectService(AS400.SIGNON), "level 0 wrong password");
            System.out.println("ok: sign-on at password level 0");
        }
    }

    static void passwordLevel2(StandIn host) throws Exception {
        signOnAndQueue(host, "KESTRELO", "SECRET1");
        AS400 wrongCase = host.system("KESTRELO", "secret1");
        expectSecurity(AS400SecurityException.PASSWORD_INCORRECT,
            () -> wrongCase.connectService(AS400.SIGNON), "level 2 is case-sensitive");
        AS400 unknown = host.system("NOBODY", "SECRET1");
        expectSecurity(AS400SecurityException.USERID_UNKNOWN,
            () -> unknown.connectService(AS400.SIGNON), "unknown user");
        AS400 wrongDq = host.system("KESTRELO", "NOTIT");
        expectSecurity(AS400SecurityException.PASSWORD_INCORRECT,
            () -> new DataQueue(wrongDq, "/QSYS.LIB/QGPL.LIB/X.DTAQ").create(10), "wrong password on data queue");
        host.fault("refuse-signon", true);
        try {
            AS400 refused = host.system("KESTRELO", "SECRET1");
            expectSecurity(AS400SecurityException.USERID_DISABLE,
                () -> refused.connectService(AS400.SIGNON), "refused sign-on");
        } finally {
            host.fault("refuse-signon", false);
        }
        System.out.println("ok: sign-on at password level 2, refusals");
    }

    static void dataQueues(StandIn host) throws Exception {
        AS400 sys = host.system("KESTRELO", "SECRET1");
        AS400 other = host.system("KESTRELO", "SECRET1");
        try {
            String path = "/QSYS.LIB/CODATA1.LIB/PADQ.DTAQ";
            DataQueue dq = new DataQueue(sys, path);
            try { dq.delete(); check(false, "deleting a missing queue succeeded"); }
            catch (ObjectDoesNotExistException expected) { }
            dq.create(8192, "*LIBCRTAUT", false, true, false, "input queue");
            check(dq.getMaxEntryLength() == 8192, "max entry length " + dq.getMaxEntryLength());
            check(host.control("{\"op\":\"queues\"}").contains("CODATA1/PADQ 8192"), "queue list");

            byte[] full = new byte[8192];
            Arrays.fill(full, (byte) 0xC1);
            dq.write(full);
            check(Arrays.equals(dq.read().getData(), full), "8192-byte entry");
            try {
                dq.write(new byte[8193]);
                check(false, "an entry of 8193 bytes was taken");
            } catch (AS400Exception e) {
                check(e.getAS400Message().getID().equals("CPF2498"), "too long: " + e.getAS400Message().getID());
            }

            dq.write(host("FIRST"));
            dq.write(host("SECOND"));
            check(Arrays.equals(dq.read(0).getData(), host("FIRST")), "first in, first out");
            check(Arrays.equals(dq.read(0).getData(), host("SECOND")), "second out");
            check(dq.read(0) == null, "empty queue read without wait");
            long start = System.nanoTime();
            check(dq.read(1) == null, "empty queue read with 1 s wait");
            check(System.nanoTime() - start >= 900_000_000L, "1 s wait returned early");

            // A read that waits without limit, released by a write from another thread.
            AtomicReference<Object> got = new AtomicReference<>();
            Thread reader = new Thread(() -> {
                try { got.set(dq.read(-1).getData()); } catch (Exception e) { got.set(e); }
            });
            reader.start();
            long deadline = System.currentTimeMillis() + 10000;
            while (!host.control("{\"op\":\"waiting\"}").contains("\"waiting\": 1")) {
                check(System.currentTimeMillis() < deadline, "the reader never waited");
                Thread.onSpinWait();
            }
            check(got.get() == null, "the waiting read returned before any write");
            new DataQueue(other, path).write(host("RELEASE"));
            reader.join(10000);
            check(got.get() instanceof byte[] && Arrays.equals((byte[]) got.get(), host("RELEASE")),
                "waiting read got " + got.get());

            // The host application's side through the control port.
            host.control("{\"op\":\"write\",\"library\":\"CODATA1\",\"queue\":\"PADQ\",\"hex\":\"" + hex(host("FROM HOST")) + "\"}");
            check(Arrays.equals(dq.read(5).getData(), host("FROM HOST")), "entry written by the host");
            dq.write(host("TO HOST"));
            check(host.control("{\"op\":\"read\",\"library\":\"CODATA1\",\"queue\":\"PADQ\",\"timeout_ms\":2000}")
                .contains(hex(host("TO HOST")).toLowerCase()), "entry read by the host");

            dq.write(host("GONE"));
            dq.clear();
            check(dq.read(0) == null, "clear left an entry");
            dq.delete();
            try { dq.write(host("X")); check(false, "write to a deleted queue succeeded"); }
            catch (ObjectDoesNotExistException expected) { }
            try { dq.create(8192); dq.create(8192); check(false, "second create succeeded"); }
            catch (com.ibm.as400.access.ObjectAlreadyExistsException expected) { }
            dq.delete();
            System.out.println("ok: data queues");
        } finally {
            sys.disconnectAllServices();
            other.disconnectAllServices();
        }
    }

    static ProgramParameter in(byte[] b) { return new ProgramParameter(b); }

    static boolean call(ProgramCall pc, String program, ProgramParameter... parms) throws Exception {
        pc.setProgram("/QSYS.LIB/" + program + ".PGM", parms);
        return pc.run();
    }

    static String firstMessage(ProgramCall pc) {
        AS400Message[] list = pc.getMessageList();
        return list.length == 0 ? "(none)" : list[0].getID();
    }

    static byte[] spaceName() { return concat(hostField("OBJLIST", 10), hostField("QTEMP", 10)); }

    static TreeSet<String> listObjects(ProgramCall pc, String name, String library, String type, int field) throws Exception {
        check(call(pc, "QUSLOBJ", in(spaceName()), in(hostField("OBJL0100", 8)),
            in(concat(hostField(name, 10), hostField(library, 10))), in(hostField(type, 10)), in(int4(0))),
            "QUSLOBJ " + name + " " + library + " " + type + ": " + firstMessage(pc));
        ProgramParameter data = new ProgramParameter(SPACE_SIZE);
        check(call(pc, "QUSRTVUS", in(spaceName()), in(int4(1)), in(int4(SPACE_SIZE)), data),
            "QUSRTVUS: " + firstMessage(pc));
        byte[] space = data.getOutputData();
        check(space.length == SPACE_SIZE, "retrieved " + space.length + " bytes");
        int offset = int4(space, 124), count = int4(space, 132), size = int4(space, 136);
        check(size == 30, "entry size " + size);
        check(int4(space, 128) == count * size, "list size " + int4(space, 128));
        TreeSet<String> found = new TreeSet<>();
        for (int k = 0; k < count; ++k) {
            int at = offset + k * size;
            String type2 = new String(space, at + 20, 10, HOST).trim();
            check(type2.equals(type), "entry type " + type2);
            found.add(new String(space, at + field, 10, HOST).trim());
        }
        return found;
    }

    static void programCalls(StandIn host) throws Exception {
        AS400 sys = host.system("KESTRELO", "SECRET1");
        try {
            ProgramCall pc = new ProgramCall(sys);
            ProgramParameter[] create = {in(spaceName()), in(hostField("", 10)), in(int4(SPACE_SIZE)),
                in(new byte[] {0}), in(hostField("*ALL", 10)), in(hostField("AS/400 object list", 50))};
            check(call(pc, "QUSCRTUS", create), "QUSCRTUS: " + firstMessage(pc));
            check(!call(pc, "QUSCRTUS", create) && firstMessage(pc).equals("CPF9870"),
                "second QUSCRTUS: " + firstMessage(pc));

            TreeSet<String> libraries = listObjects(pc, "CO*", "QSYS", "*LIB", 0);
            check(libraries.toString().equals("[CODATA1, COMDATA, COMMON, CORPLIB, COXDATA1]"),
                "CO* libraries: " + libraries);
            TreeSet<String> holders = listObjects(pc, "U4CONST", "*ALLUSR", "*FILE", 10);
            check(holders.toString().equals("[CODATA1, COMDATA, COXDATA1, DATACO1, ZIRUVUZ]"),
                "libraries with U4CONST: " + holders);

            check(call(pc, "QUSDLTUS", in(spaceName()), in(int4(0))), "QUSDLTUS: " + firstMessage(pc));
            check(!call(pc, "QUSDLTUS", in(spaceName()), in(int4(0))) && firstMessage(pc).equals("CPF2105"),
                "second QUSDLTUS: " + firstMessage(pc));
            try {
                call(pc, "NOSUCHPGM", in(int4(0)));
                check(false, "calling a missing program succeeded");
            } catch (ObjectDoesNotExistException expected) { }

            CommandCall cc = new CommandCall(sys);
            check(cc.run("CHGJOB CCSID(37)"), "run command");
            check(Files.readString(host.dir.resolve("state/hostcommands.log")).contains("CHGJOB CCSID(37)"),
                "command not recorded");
            System.out.println("ok: program calls of the list APIs");
        } finally {
            sys.disconnectAllServices();
        }
    }

    static void faults(StandIn host) throws Exception {
        AS400 sys = host.system("KESTRELO", "SECRET1");
        try {
            DataQueue dq = new DataQueue(sys, "/QSYS.LIB/QGPL.LIB/FAULTQ.DTAQ");
            dq.create(64);
            host.fault("drop-connections", true);
            try {
                dq.write(host("LOST"));
                check(false, "write went through a dropped connection");
            } catch (IOException expected) {
            } finally {
                host.fault("drop-connections", false);
            }
            host.fault("refuse-connections", true);
            try {
                AS400 refused = host.system("KESTRELO", "SECRET1");
                check(false, "the port mapper answered while refusing");
            } catch (IOException expected) {
            } finally {
                host.fault("refuse-connections", false);
            }
            dq.write(host("BACK"));   // reconnects by itself
            check(Arrays.equals(dq.read().getData(), host("BACK")), "after the faults");
            System.out.println("ok: faults");
        } finally {
            sys.disconnectAllServices();
        }
    }

    static void run(Path dir, String... command) throws Exception {
        Process p = new ProcessBuilder(command).directory(dir.toFile()).redirectErrorStream(true).start();
        String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        if (p.waitFor() != 0)
            throw new Mismatch(String.join(" ", command) + " failed: " + output);
    }

    // A test CA with a server certificate for 127.0.0.1, a second CA with one of its own, and a
    // PKCS12 trust store holding the test CA alone, which the JVM is told to trust.
    static Path makeCertificates() throws Exception {
        Path dir = Files.createTempDirectory("standin-tls-");
        // Every way out of this program is System.exit, which runs shutdown hooks only.
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            try (Stream<Path> all = Files.walk(dir)) {
                all.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
            } catch (IOException ignored) {
            }
        }));
        String ext = "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n";
        for (String ca : new String[] {"ca", "otherca"}) {
            run(dir, "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-noenc", "-days", "2", "-subj", "/CN=Conformance " + ca, "-keyout", ca + ".key",
                "-out", ca + ".pem");
            String server = ca.equals("ca") ? "server" : "foreign";
            run(dir, "openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc",
                "-subj", "/CN=host", "-keyout", server + ".key", "-out", server + ".csr");
            Files.writeString(dir.resolve(server + ".ext"), ext);
            run(dir, "openssl", "x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey",
                ca + ".key", "-CAcreateserial", "-days", "2", "-extfile", server + ".ext", "-out",
                server + ".pem");
        }
        run(dir, "keytool", "-importcert", "-noprompt", "-alias", "testca", "-file", "ca.pem",
            "-keystore", "trust.p12", "-storetype", "PKCS12", "-storepass", "conformance");
        System.setProperty("javax.net.ssl.trustStore", dir.resolve("trust.p12").toString());
        System.setProperty("javax.net.ssl.trustStoreType", "PKCS12");
        System.setProperty("javax.net.ssl.trustStorePassword", "conformance");
        return dir;
    }

    static List<String> tls(Path certs, String name) {
        return List.of("--tls-cert", certs.resolve(name + ".pem").toString(),
                       "--tls-key", certs.resolve(name + ".key").toString());
    }

    static void secureSignOnAndQueue(StandIn host) throws Exception {
        AS400 sys = host.secureSystem("KESTRELO", "SECRET1");
        try {
            sys.connectService(AS400.SIGNON);
            check(sys.isConnected(AS400.SIGNON), "not signed on to the secure sign-on server");
            check(sys.getVRM() == 0x00070300, "server version " + Integer.toHexString(sys.getVRM()));
            DataQueue dq = new DataQueue(sys, "/QSYS.LIB/CODATA1.LIB/PADQ.DTAQ");
            dq.create(8192);
            host.control("{\"op\":\"write\",\"library\":\"CODATA1\",\"queue\":\"PADQ\",\"hex\":\"" + hex(host("FROM HOST")) + "\"}");
            check(Arrays.equals(dq.read(5).getData(), host("FROM HOST")), "secure entry written by the host");
            dq.write(host("TO HOST"));
            check(host.control("{\"op\":\"read\",\"library\":\"CODATA1\",\"queue\":\"PADQ\",\"timeout_ms\":2000}")
                .contains(hex(host("TO HOST")).toLowerCase()), "secure entry read by the host");
            dq.delete();
        } finally {
            sys.disconnectAllServices();
        }
        AS400 wrong = host.secureSystem("KESTRELO", "SECRET2");
        expectSecurity(AS400SecurityException.PASSWORD_INCORRECT,
            () -> wrong.connectService(AS400.SIGNON), "secure sign-on with a wrong password");
        List<String> streams = host.streams();
        check(streams.contains("signon tls 7004") && streams.contains("dataqueue tls 0005"),
            "the secure servers took " + streams);
        for (String line : streams)
            check(line.contains(" tls "), "a data stream came in the clear: " + line);
    }

    // The secure servers at password levels 0 and 2; with `untrusted`, showing the other CA's
    // certificate, which must make these checks fail.
    static void secureServers(String python, String script, Path certs, boolean untrusted) throws Exception {
        String served = untrusted ? "foreign" : "server";
        for (int level : new int[] {0, 2}) {
            try (StandIn host = new StandIn(python, script, level, tls(certs, served))) {
                secureSignOnAndQueue(host);
            }
            System.out.println("ok: secure sign-on and data queues at password level " + level);
        }
        if (untrusted)
            return;
        // The Toolbox refuses what it does not trust, and the servers take nothing.
        try (StandIn host = new StandIn(python, script, 2, tls(certs, "foreign"))) {
            AS400 sys = host.secureSystem("KESTRELO", "SECRET1");
            try {
                sys.connectService(AS400.SIGNON);
                check(false, "a certificate from an unknown CA was trusted");
            } catch (IOException expected) {
            } finally {
                sys.disconnectAllServices();
            }
            check(host.streams().isEmpty(), "the secure servers took " + host.streams());
            System.out.println("ok: a certificate from an unknown CA is refused");
        }
    }

    // The Toolbox's own password substitutes for fixed inputs, for client unit-test vectors.
    static void printSubstitutes() throws Exception {
        Class<?> impl = Class.forName("com.ibm.as400.access.AS400ImplRemote");
        Method des = impl.getDeclaredMethod("encryptPassword", byte[].class, byte[].class, byte[].class, byte[].class);
        Method token = impl.getDeclaredMethod("generateShaToken", byte[].class, byte[].class);
        Method sub = impl.getDeclaredMethod("generateShaSubstitute", byte[].class, byte[].class, byte[].class, byte[].class, byte[].class);
        des.setAccessible(true);
        token.setAccessible(true);
        sub.setAccessible(true);
        byte[] client = {1, 2, 3, 4, 5, 6, 7, 8};
        byte[] server = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
        String[][] cases = {{"KESTRELO", "SECRET1"}, {"ABCDEFGHIJ", "PASSWORD10"}, {"UAPTF", "QZVRN4"}};
        for (String[] c : cases) {
            byte[] d = (byte[]) des.invoke(null, hostField(c[0], 10), hostField(c[1].toUpperCase(), 10), client, server);
            System.out.println("vector DES  user=" + c[0] + " password=" + c[1] + " client=" + hex(client)
                + " server=" + hex(server) + " -> " + hex(d));
        }
        for (String[] c : new String[][] {{"KESTRELO", "SECRET1"}, {"KESTRELO", "Secret1"}}) {
            byte[] user16 = String.format("%-10s", c[0]).getBytes(StandardCharsets.UTF_16BE);
            byte[] t = (byte[]) token.invoke(null, user16, c[1].getBytes(StandardCharsets.UTF_16BE));
            byte[] s = (byte[]) sub.invoke(null, t, server, client, user16, new byte[] {0, 0, 0, 0, 0, 0, 0, 1});
            System.out.println("vector SHA1 user=" + c[0] + " password=" + c[1] + " client=" + hex(client)
                + " server=" + hex(server) + " -> " + hex(s));
        }
    }

    public static void main(String[] args) throws Exception {
        boolean untrusted = args.length == 3 && args[2].equals("--serve-untrusted-certificate");
        if (args.length != 2 && !untrusted) {
            System.err.println("usage: StandInConformance PYTHON STANDIN_SCRIPT [--serve-untrusted-certificate]");
            System.exit(2);
        }
        Path certs;
        try {
            certs = makeCertificates();
            if (untrusted) {
                secureServers(args[0], args[1], certs, true);
                System.out.println("all checks passed");
                System.exit(0);
            }
            printSubstitutes();
            passwordLevel0(args[0], args[1]);
            try (StandIn host = new StandIn(args[0], args[1], 2)) {
                try {
                    host.mapPort("as-database");
                    check(false, "the port mapper offered a service the stand-in lacks");
                } catch (com.ibm.as400.access.ServerStartupException expected) { }
                passwordLevel2(host);
                dataQueues(host);
                programCalls(host);
                faults(host);
            }
            secureServers(args[0], args[1], certs, false);
        } catch (Mismatch m) {
            System.err.println("MISMATCH: " + m.getMessage());
            System.exit(1);
        } catch (Exception e) {
            System.err.println("MISMATCH: unexpected " + e);
            e.printStackTrace();
            System.exit(1);
        }
        System.out.println("all checks passed");
        System.exit(0);
    }
}
