export function DemoPill() {
  return (
    <div className="demo-pill" role="status" data-testid="demo-pill">
      Simulated — demo only
    </div>
  );
}
